// The service program qmzelksrv.
#include <cstring>
#include <memory>

#include "src/service/ServiceMain.h"
#include "src/service/app/LeftLinks.h"
#include "src/service/app/ZelkServiceObjects.h"

std::unique_ptr<IZelkServiceObjects> CreateZelkServiceObjects() {
    return std::make_unique<CZelkServiceObjects>();
}

int main(int argc, char** argv, char** envp) {
    if (argc == 2 && std::strcmp(argv[1], kRemoveLinksOption) == 0) {
        return RemoveLinksLeftBehind();
    }
    return wmain(argc, argv, envp);
}
