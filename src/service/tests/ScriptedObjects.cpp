/*
 * Lets a test follow and steer code that runs on another thread. Step records a name in the shared
 * script, wakes the waiters, and then may hold or throw as the script says. The test side waits
 * for a step with WaitFor and ends a hold with Release; one mutex and one condition variable serve
 * both sides.
 */
#include "src/service/tests/ScriptedObjects.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/OkvException.h"

namespace tandemix::testing {

void ServiceScript::Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
}

bool ServiceScript::WaitFor(const std::string& step) {
    std::unique_lock lock(mutex);
    // The whole list is searched, so a step recorded before the call counts too. The result is
    // false after 10 seconds without it.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const std::string& s : steps) {
            if (s == step) {
                return true;
            }
        }
        return false;
    });
}

std::vector<std::string> ServiceScript::Steps() {
    std::lock_guard lock(mutex);
    return steps;
}

void ScriptedObjects::Step(const std::string& name) {
    std::unique_lock lock(script_->mutex);
    script_->steps.push_back(name);
    script_->changed.notify_all();
    if (script_->print) {
        std::printf("%s\n", name.c_str());
        std::fflush(stdout);
    }
    // The wait gives up the mutex, so WaitFor, Steps and Release work during a hold. A step named
    // in both holdAt and failAt is held first and throws after the release.
    if (name == script_->holdAt) {
        script_->changed.wait(lock, [&] { return script_->released; });
    }
    if (name != script_->failAt) {
        return;
    }
    if (script_->failUnknown) {
        throw std::runtime_error("scripted failure");
    }
    throw new COkvException(2, "DriverSession", 77, "no session");
}

}  // namespace tandemix::testing
