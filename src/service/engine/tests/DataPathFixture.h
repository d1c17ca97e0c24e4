// The product engine over the pseudo-terminal driver, enabled, for tests that put programs on the
// COM links of its pairs and loopbacks.
#pragma once

#include <memory>

#include "src/service/engine/tests/FakeTreeEngine.h"
#include "src/service/portengine/tests/DriverFixture.h"

namespace tandemix::testing {

class DataPathFixture : public DriverRoot {
protected:
    void SetUp() override {
        SetUpDriver(nullptr);
        logger_->SetLevel(1);
        engine_ = std::make_unique<FakeTreeEngine>(tree_->Roots());
        engine_->Start();
        engine_->Enable(1);
    }
    void TearDown() override {
        // The refresh thread calls the engine's overrides: it ends before the engine is taken
        // apart.
        engine_->Enable(0);
        engine_->StopThreads();
        engine_.reset();
        DriverRoot::TearDown();
    }

    std::unique_ptr<FakeTreeEngine> engine_;
};

}  // namespace tandemix::testing
