// What the product engine calls on the service's API side, and the one process-wide pointer
// through which it reaches it.
//
// The API side exists only while the service runs its pipe server: the service main sets the
// pointer once the API side is built, and the stop handler clears it before it deletes the API
// side. Every call through the pointer is made while the API side cannot be deleted; a call that
// finds the pointer unset is skipped and reported as such to the caller, which logs it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dep/serlib/public_ptr/SerialRefreshHelper.h"

// The API side as the engine sees it. The refresh part (OnRefreshAll, OnPortStateChanged) is what
// the pass-through node of every ring reports to.
class IZelkApiSide : public CSerialRefreshHelper {
public:
    // Change codes of a device notification.
    static constexpr std::uint32_t kPortRemoved = 0;
    static constexpr std::uint32_t kPortAdded = 1;
    static constexpr std::uint32_t kPortOpenStateChanged = 0xFFFFFFFF;
    // Subtypes of a general notification sent by the engine.
    static constexpr std::uint32_t kRefreshEnableState = 101;
    static constexpr std::uint32_t kRefreshEverything = 0xFFFFFFFF;

    // A port was added (kPortAdded), removed or vanished (kPortRemoved), or its open state changed
    // (kPortOpenStateChanged); physical is 1 for a port of the system's own serial-port list, 0
    // for a virtual port. The API side may read the port list back (CZelkEngine::FillPortRecords)
    // on the calling thread, which may hold the engine mutex.
    virtual void OnNewPortArrivedOrDisappeared(std::uint32_t change, std::uint32_t port,
                                               std::uint32_t physical) = 0;
    // The enable state of all ports changed to `enabled` (the value a client asked for, 0 =
    // disabled); reserved is 0.
    virtual void OnEnableStateChanged(std::uint32_t enabled, std::uint32_t reserved) = 0;
    // Every client is to re-read what the subtype names.
    virtual void OnGeneralRefresh(std::uint32_t subtype) = 0;
};

class CZelkApiSidePointer {
public:
    CZelkApiSidePointer();
    CZelkApiSidePointer(const CZelkApiSidePointer&) = delete;
    CZelkApiSidePointer& operator=(const CZelkApiSidePointer&) = delete;

    // Sets the API side (null clears it). When it returns, no call reaches the previous API side
    // any more, neither through this pointer nor from a ring's pass-through node: calls already
    // inside it have returned. It must not be called from inside such a call.
    void Set(IZelkApiSide* apiSide);
    void Clear() { Set(nullptr); }
    bool IsSet();

    // Runs call(apiSide) while the API side cannot be deleted; false, without calling, when the
    // pointer is unset. Calls on several threads run side by side, and a call made from inside
    // another one on the same thread never waits.
    template <class Call>
    bool With(Call&& call);

    // What a new pass-through node is to report to: the holder of the API side while the pointer
    // is set (cleared with it), an empty pointer while it is unset (the node reports nothing).
    SerialRefreshHelperHolderPtr RefreshHolder();

private:
    IZelkApiSide* Enter();
    void Leave();

    std::mutex m_lock;
    std::condition_variable m_idle;
    IZelkApiSide* m_pApiSide = nullptr;
    std::uint32_t m_activeCalls = 0;
    const SerialRefreshHelperHolderPtr m_pRefreshHolder;
};

// The process-wide API-side pointer.
CZelkApiSidePointer& ZelkApiSide();

template <class Call>
bool CZelkApiSidePointer::With(Call&& call) {
    IZelkApiSide* const apiSide = Enter();
    if (apiSide == nullptr) {
        return false;
    }
    struct Leaving {
        CZelkApiSidePointer* pointer;
        ~Leaving() { pointer->Leave(); }
    } leaving{this};
    call(*apiSide);
    return true;
}
