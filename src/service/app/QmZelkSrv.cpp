// The service program qmzelksrv.
#include <memory>

#include "src/service/ServiceMain.h"
#include "src/service/app/ZelkServiceObjects.h"

std::unique_ptr<IZelkServiceObjects> CreateZelkServiceObjects() {
    return std::make_unique<CZelkServiceObjects>();
}

int main(int argc, char** argv, char** envp) {
    return wmain(argc, argv, envp);
}
