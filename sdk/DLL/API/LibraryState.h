// The process-wide values of the library: the library state, the calling thread's last error,
// and the life-cycle operations that create and destroy the state.
//
// The state is shared: every export holds it for the length of its call (StateRef), and ending
// it first makes waiting requests give up, then waits until no export holds it any more, and
// destroys it on the ending thread. So an export that races with QmZelkApiUninit either runs on
// a whole state or finds none.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/DLL/API/ZelkApi.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace zelkapi {

std::uint32_t LastApiError() noexcept;
void SetLastApiError(std::uint32_t error) noexcept;

// The library state for the length of one export; empty while the library is not initialised.
class StateRef {
public:
    StateRef();
    ~StateRef();
    StateRef(const StateRef&) = delete;
    StateRef& operator=(const StateRef&) = delete;

    explicit operator bool() const noexcept { return m_state != nullptr; }
    CZelkApi* operator->() const noexcept { return m_state.get(); }

private:
    std::shared_ptr<CZelkApi> m_state;
};

// True while a library state exists.
bool IsInitialised();

// QmZelkApiInit and QmZelkApiUninit.
std::uint32_t ApiInit(QmZelkEventCallback callback, std::uint64_t context);
QmZelkBool ApiUninit(std::uint64_t context);

}  // namespace zelkapi
