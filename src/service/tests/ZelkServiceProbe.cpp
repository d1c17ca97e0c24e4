// The service program with scripted objects in place of the API side and the product engine, for
// the tests that run the program: each step is printed; TANDEMIX_PROBE_FAIL names a step that
// fails.
#include <cstdlib>
#include <memory>

#include "src/service/ServiceMain.h"
#include "src/service/tests/ScriptedObjects.h"

std::unique_ptr<IZelkServiceObjects> CreateZelkServiceObjects() {
    auto script = std::make_shared<tandemix::testing::ServiceScript>();
    script->print = true;
    if (const char* failAt = std::getenv("TANDEMIX_PROBE_FAIL")) {
        script->failAt = failAt;
    }
    return std::make_unique<tandemix::testing::ScriptedObjects>(script);
}

int main(int argc, char** argv, char** envp) {
    return wmain(argc, argv, envp);
}
