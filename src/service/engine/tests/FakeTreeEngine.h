// The product engine over the fake device tree of a test, so that what the machine has does not
// count: a serial port there is one the test laid out.
#pragma once

#include <memory>

#include "src/service/InstallDriver.h"
#include "src/service/engine/ZelkEngine.h"

namespace tandemix::testing {

class FakeTreeEngine : public CZelkEngine {
public:
    explicit FakeTreeEngine(const platform::devices::DeviceRoots& roots) {
        SetDeviceEnumerator(std::make_unique<CInstallDriver>(roots));
    }
    // The refresh thread calls the engine's overrides: it is stopped here, before this object's
    // part is taken apart, and not only in the base destructor.
    ~FakeTreeEngine() override { Core().Shutdown(); }
};

}  // namespace tandemix::testing
