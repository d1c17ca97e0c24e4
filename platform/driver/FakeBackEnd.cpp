/*
 * Plays the program's side of a port in memory, so that a port can be driven without a device.
 * CreateTerminal makes a FakeProgram and the FakeTerminal that attaches to it; the two share the
 * program's state under its lock. What the script does travels to the port as tasks posted to the
 * I/O loop. The port's answers come back through the terminal, which updates the state and signals
 * changed_, and the bytes it sends are pulled through FakeWriter. The program can outlive its
 * terminal, and what it recorded stays readable.
 */
#include "platform/driver/FakeBackEnd.h"

#include <chrono>

#include "platform/driver/EventLoop.h"
#include "platform/errors.h"

namespace platform::driver {

// Hands what the port sends to the program, on the port's write loop.
class FakeWriter : public IProgramWriter {
public:
    explicit FakeWriter(std::shared_ptr<FakeProgram> program) : program_(std::move(program)) {}
    void Ready() override { program_->Pull(); }

private:
    const std::shared_ptr<FakeProgram> program_;
};

class FakeTerminal : public ITerminal {
public:
    FakeTerminal(std::shared_ptr<FakeProgram> program, EventLoop& loop, IProgramEvents& events)
        : program_(std::move(program)), writer_(std::make_shared<FakeWriter>(program_)) {
        std::lock_guard guard(program_->lock_);
        program_->loop_ = &loop;
        program_->events_ = &events;
    }
    // Clearing events_ under the lock turns calls still queued on the loop into no-ops, and
    // clearing loop_ stops new ones from being posted. The counters and received bytes are kept.
    ~FakeTerminal() override {
        std::lock_guard guard(program_->lock_);
        program_->loop_ = nullptr;
        program_->events_ = nullptr;
        program_->state_.open = false;
        program_->state_.opensAllowed = false;
        program_->changed_.notify_all();
    }

    std::string DevicePath() const override { return {}; }

    void AllowOpens(bool allow) override {
        Change([&](FakeProgramState& state) { state.opensAllowed = allow; });
    }
    // Reports the settings held at this moment, so those set before the open reach the port too.
    // The handler is called after the lock is released, because it may call back into this
    // terminal and the mutex is not recursive.
    void Accept() override {
        LineSettings settings;
        IProgramEvents* events = nullptr;
        {
            std::lock_guard guard(program_->lock_);
            ++program_->state_.accepts;
            settings = program_->settings_;
            events = program_->events_;
            program_->changed_.notify_all();
        }
        events->OnProgramSettings(settings);
    }
    void Refuse() override {
        Change([](FakeProgramState& state) {
            ++state.refusals;
            state.open = false;
        });
    }
    // The open flag is left alone here: FakeProgram::Close cleared it before the port heard of the
    // close.
    void FinishClose() override {
        Change([](FakeProgramState& state) { ++state.closesFinished; });
    }
    // Each open is reported as the program makes it, ahead of anything sent after it.
    bool LookForOpen() override { return false; }
    std::shared_ptr<IProgramWriter> Writer() const override { return writer_; }
    void ResumeReading() override {}

private:
    void Change(const std::function<void(FakeProgramState&)>& change) {
        std::lock_guard guard(program_->lock_);
        change(program_->state_);
        program_->changed_.notify_all();
    }

    // Must stay declared before writer_, which is built from this member because the constructor's
    // argument has been moved from by then.
    const std::shared_ptr<FakeProgram> program_;
    const std::shared_ptr<FakeWriter> writer_;
};

void FakeProgram::OnTerminal(std::function<void(IProgramEvents&)> call) {
    std::lock_guard guard(lock_);
    if (loop_ == nullptr) {
        return;
    }
    // The terminal detaches on the I/O thread under this lock, so the loop outlives the post and
    // the task finds out there whether the terminal is still there.
    loop_->Post([self = shared_from_this(), call = std::move(call)] {
        IProgramEvents* events = nullptr;
        {
            std::lock_guard inner(self->lock_);
            events = self->events_;
        }
        // Called without the lock, since a handler may answer at once through Accept or Refuse,
        // which take it.
        if (events != nullptr) {
            call(*events);
        }
    });
}

// Takes chunks until the port has no more: 10000 waiting bytes arrive as 4096, 4096 and 1808, then
// a 0 ends the loop. The lock is taken anew for each append and is not held while the port is
// asked.
void FakeProgram::Pull() {
    std::uint8_t chunk[4096];
    IProgramEvents* events = nullptr;
    {
        std::lock_guard guard(lock_);
        events = events_;
    }
    if (events == nullptr) {
        return;
    }
    for (;;) {
        const std::size_t n = events->TakeProgramBound(chunk, sizeof(chunk));
        if (n == 0) {
            return;
        }
        std::lock_guard guard(lock_);
        state_.received.append(reinterpret_cast<const char*>(chunk), n);
        changed_.notify_all();
    }
}

bool FakeProgram::Open(std::uint32_t processId) {
    {
        std::lock_guard guard(lock_);
        if (!state_.opensAllowed || state_.open || loop_ == nullptr) {
            return false;
        }
        // Set before the port is told, so a second Open fails until Close, Refuse or the
        // terminal's end clears it.
        state_.open = true;
        changed_.notify_all();
    }
    OnTerminal([processId](IProgramEvents& events) { events.OnProgramOpened(processId); });
    return true;
}

void FakeProgram::Write(std::span<const std::uint8_t> data) {
    // The task runs later, when the caller's buffer may be gone, so it carries its own copy.
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    OnTerminal([bytes = std::move(bytes)](IProgramEvents& events) { events.OnProgramData(bytes); });
}

void FakeProgram::Write(std::string_view text) {
    Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size()));
}

void FakeProgram::SetSettings(const LineSettings& settings) {
    {
        std::lock_guard guard(lock_);
        settings_ = settings;
    }
    OnTerminal([settings](IProgramEvents& events) { events.OnProgramSettings(settings); });
}

void FakeProgram::Purge(std::uint8_t purge) {
    OnTerminal([purge](IProgramEvents& events) { events.OnProgramPurge(purge); });
}

void FakeProgram::Close() {
    {
        std::lock_guard guard(lock_);
        state_.open = false;
        changed_.notify_all();
    }
    OnTerminal([](IProgramEvents& events) { events.OnProgramClosed(); });
}

FakeProgramState FakeProgram::State() const {
    std::lock_guard guard(lock_);
    return state_;
}

// The condition is tested first, so one that already holds returns at once; on timeout the result
// is its last value. It runs with lock_ held and must not call back into the program, not even
// State().
bool FakeProgram::WaitUntil(const std::function<bool(const FakeProgramState&)>& condition,
                            std::uint32_t timeoutMs) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return condition(state_); });
}

std::unique_ptr<ITerminal> FakeBackEnd::CreateTerminal(const std::string& comName, EventLoop& loop,
                                                       EventLoop&, IProgramEvents& events,
                                                       std::uint32_t& error) {
    auto program = std::make_shared<FakeProgram>();
    {
        std::lock_guard guard(lock_);
        // The error is used up by one call, whatever the port name, and a program already stored
        // under that name stays in place.
        if (failNext_ != 0) {
            error = failNext_;
            failNext_ = 0;
            return nullptr;
        }
        // Plugging a name again replaces its entry; a caller holding the earlier program keeps
        // that one.
        programs_[comName] = program;
    }
    error = ERROR_SUCCESS;
    return std::make_unique<FakeTerminal>(std::move(program), loop, events);
}

std::shared_ptr<FakeProgram> FakeBackEnd::Program(const std::string& comName) const {
    std::lock_guard guard(lock_);
    const auto it = programs_.find(comName);
    return it == programs_.end() ? nullptr : it->second;
}

void FakeBackEnd::FailNextTerminal(std::uint32_t error) {
    std::lock_guard guard(lock_);
    failNext_ = error;
}

}  // namespace platform::driver
