// Service objects for the host's tests: each step is recorded (and printed, for a test program
// whose output a test reads); a step can be made to fail or to hold until the test releases it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/service/ZelkServiceObjects.h"

namespace tandemix::testing {

struct ServiceScript {
    // A step names "create api side", "create engine", "run api side", "enable <n>",
    // "delete api side" or "delete engine".
    std::string failAt;        // throws COkvException(2, "DriverSession", 77, "no session")
    bool failUnknown = false;  // throws a standard exception instead
    std::string holdAt;        // waits there until Release
    bool print = false;        // prints each step on standard output

    void Release();
    // Waits until the step has been entered; false after 10 s.
    bool WaitFor(const std::string& step);
    std::vector<std::string> Steps();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    bool released = false;
};

class ScriptedObjects : public IZelkServiceObjects {
public:
    explicit ScriptedObjects(std::shared_ptr<ServiceScript> script) : script_(std::move(script)) {}

    void CreateApiSide() override { Step("create api side"); }
    void CreateEngine() override { Step("create engine"); }
    void RunApiSide() override { Step("run api side"); }
    void EnableEngine(std::uint32_t enable) override { Step("enable " + std::to_string(enable)); }
    void DeleteApiSide() override { Step("delete api side"); }
    void DeleteEngine() override { Step("delete engine"); }

private:
    void Step(const std::string& name);

    std::shared_ptr<ServiceScript> script_;
};

}  // namespace tandemix::testing
