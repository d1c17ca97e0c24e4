/*
 * Holds the process's one CZelkApi object and the error code of each thread. ApiInit builds the
 * object on first use and ApiUninit ends it, both for their whole length under lifeCycle, so
 * creation and destruction cannot overlap. Exports borrow the object through StateRef.
 * DestroyState depends on those borrowed copies being dropped: it empties the slot, calls GoDown,
 * and waits until its own copy is the last one.
 */
#include "sdk/DLL/API/LibraryState.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "common/OkvException.h"
#include "sdk/DLL/API/ApiErrors.h"
#include "sdk/DLL/API/ApiLog.h"

namespace zelkapi {

namespace {

// One value per thread, so a failing call in one thread does not overwrite the code another thread
// is about to read.
thread_local std::uint32_t t_lastError = 0;

struct StateSlot {
    std::mutex lifeCycle;  // one QmZelkApiInit or QmZelkApiUninit at a time
    std::mutex lock;       // guards state and every copy of it
    std::condition_variable released;
    std::shared_ptr<CZelkApi> state;
};

// Never destroyed: a state that the process did not end stays as it is at exit.
StateSlot& Slot() {
    static StateSlot* slot = new StateSlot;
    return *slot;
}

std::shared_ptr<CZelkApi> CurrentState() {
    StateSlot& slot = Slot();
    std::lock_guard lock(slot.lock);
    return slot.state;
}

void Publish(std::shared_ptr<CZelkApi> state) {
    StateSlot& slot = Slot();
    std::lock_guard lock(slot.lock);
    slot.state = std::move(state);
}

// Takes the state away from new exports, lets the running ones finish, then destroys it here.
void DestroyState() {
    StateSlot& slot = Slot();
    std::shared_ptr<CZelkApi> state;
    {
        std::lock_guard lock(slot.lock);
        state = std::move(slot.state);
    }
    if (!state) {
        return;
    }
    // Must come before the wait, because an export blocked in a request keeps its copy until that
    // request gives up.
    state->GoDown();
    {
        std::unique_lock lock(slot.lock);
        // A count of 1 is the local copy alone, since the slot was emptied above.
        slot.released.wait(lock, [&state] { return state.use_count() == 1; });
    }
    // The destructor runs with slot.lock free, so code it reaches can still take that lock.
    state.reset();
}

// Builds the state; the API error code.
std::uint32_t CreateState(std::shared_ptr<CZelkApi>* state) {
    try {
        *state = std::make_shared<CZelkApi>();
    } catch (COkvException* e) {
        // The exception arrives as a heap pointer, so the handler has to take ownership of it.
        auto owned = OwnException(e);
        ApiLog(IQmLogger::kError,
               "QmZelkApiInit:  (%u): Exception: Error(%u), Module(\"%s\"), Line(%u), "
               "Desc(\"%s\")",
               121, owned->Error, owned->Module.c_str(), owned->Line, owned->Desc.c_str());
        return qmzelkErrorApiInternalError;
    } catch (...) {
        ApiLog(IQmLogger::kError, "QmZelkApiInit:  (%u): Unknown exception.", 129);
        return qmzelkErrorApiInternalError;
    }
    // Exports can find the state from here on, before ApiInit has registered the callback and
    // checked the version.
    Publish(*state);
    return qmzelkErrorOk;
}

// The one line the library writes when it is unloaded with its state still there.
__attribute__((destructor)) void OnLibraryUnload() {
    if (IsInitialised()) {
        std::fputs("ZELK-DLL: QmZelkApiUninit() was not called before DLL_PROCESS_DETACH.\n",
                   stderr);
    }
}

}  // namespace

std::uint32_t LastApiError() noexcept {
    return t_lastError;
}

void SetLastApiError(std::uint32_t error) noexcept {
    t_lastError = error;
}

StateRef::StateRef() : m_state(CurrentState()) {}

StateRef::~StateRef() {
    if (!m_state) {
        return;
    }
    StateSlot& slot = Slot();
    {
        // Dropped under the mutex that DestroyState tests the count with; otherwise the count
        // could fall between its test and its sleep, and the wake-up would be lost.
        std::lock_guard lock(slot.lock);
        m_state.reset();
    }
    slot.released.notify_all();
}

bool IsInitialised() {
    return CurrentState() != nullptr;
}

std::uint32_t ApiInit(QmZelkEventCallback callback, std::uint64_t context) {
    std::lock_guard life(Slot().lifeCycle);
    std::uint32_t result = qmzelkErrorOk;
    std::shared_ptr<CZelkApi> state = CurrentState();
    if (callback == nullptr) {
        result = qmzelkErrorInvalidParameter;
    } else if (!state) {
        result = CreateState(&state);
    }
    if (result == qmzelkErrorOk) {
        ApiLog(IQmLogger::kInfo, "QmZelkApiInit:  (%u): ... context: 0x%" PRIx64, 136, context);
        result = state->ApiRegisterEventCallback(callback, context);
    }
    if (result == qmzelkErrorOk) {
        result = state->VerifyApiVersion();
    }
    if (result == qmzelkErrorOk) {
        return result;
    }
    // A failure ends the state even when an earlier call created it.
    ApiLog(IQmLogger::kError, "QmZelkApiInit:  (%u): ... context: 0x%" PRIx64 ". Error: %s <%d>",
           150, context, QmZelkErrorCodeName(result), static_cast<int>(result));
    // With this copy still held the count would stay at 2 and DestroyState would wait forever.
    state.reset();
    DestroyState();
    return result;
}

QmZelkBool ApiUninit(std::uint64_t context) {
    std::lock_guard life(Slot().lifeCycle);
    std::shared_ptr<CZelkApi> state = CurrentState();
    if (context != 0 && !state) {
        ApiLog(IQmLogger::kError, "QmZelkApiUninit:  (%u): ... context: 0x%" PRIx64 ". Failed.",
               188, context);
        return QMZELK_FALSE;
    }
    bool found = false;
    // An unknown context still ends the state and only changes the result to QMZELK_FALSE; context
    // 0 skips the lookup and gives the same result.
    if (context != 0) {
        found = state->ApiUnregisterEventCallback(context);
    }
    state.reset();
    DestroyState();
    return found ? QMZELK_TRUE : QMZELK_FALSE;
}

}  // namespace zelkapi
