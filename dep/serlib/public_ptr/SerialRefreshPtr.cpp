/*
 * Passes a serial ring's calls on to the next node under this node's mutex, and turns refreshes
 * into calls on the shared helper holder. The event and setting methods share one pattern: a
 * lambda repeats the call on the next node, and ForwardUnderNodeMutex runs it. Refreshes end here
 * and are not forwarded. SendZELData picks a target first, then either parses the raw stream
 * through the base class or hands it on.
 */
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"

#include "dep/serlib/public_ptr/SerialPortPtr.h"

// The node shares ownership of the holder, so the holder lives at least as long as the node, while
// the helper inside it can be cleared earlier.
CSerialRefresh_Ptr::CSerialRefresh_Ptr(SerialRefreshHelperHolderPtr helper, QmLoggerPtr logger)
    : CSerialObject_Ptr(std::move(logger)), m_pHelper(std::move(helper)) {}

void CSerialRefresh_Ptr::Refresh() {
    // This test covers an empty holder pointer only; a holder without a helper answers false, and
    // that answer is dropped here.
    if (m_pHelper) {
        m_pHelper->OnRefreshAll();
    }
}

void CSerialRefresh_Ptr::RefreshState(std::uint32_t value) {
    if (m_pHelper) {
        // The value is taken as the number of the port whose open state changed.
        m_pHelper->OnPortStateChanged(value);
    }
}

std::uint32_t CSerialRefresh_Ptr::OnPeerOpened(SerialObjectPtr from) {
    // The source goes on unchanged, so the next node sees the object that started the call, not
    // this node.
    return ForwardUnderNodeMutex([&](CSerialObject_Ptr& next) { return next.OnPeerOpened(from); });
}

void CSerialRefresh_Ptr::OnPeerClosed(SerialObjectPtr from) {
    ForwardUnderNodeMutex([&](CSerialObject_Ptr& next) {
        next.OnPeerClosed(from);
        // The forwarded call returns nothing; this 0 only gives the lambda a result like the
        // others have, and it is discarded.
        return 0u;
    });
}

void CSerialRefresh_Ptr::ReservedD() {
    ForwardUnderNodeMutex([](CSerialObject_Ptr& next) {
        next.ReservedD();
        return 0u;
    });
}

std::uint32_t CSerialRefresh_Ptr::OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                                               std::uint32_t length) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnSerialData(from, data, length); });
}

std::uint32_t CSerialRefresh_Ptr::OnLineControl(SerialObjectPtr from, std::uint8_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnLineControl(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnLineStatus(SerialObjectPtr from, std::uint8_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnLineStatus(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnModemControl(SerialObjectPtr from, std::uint8_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnModemControl(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnModemStatus(SerialObjectPtr from, std::uint8_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnModemStatus(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnBaudRate(SerialObjectPtr from, std::uint32_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnBaudRate(from, value); });
}

// Only the pointer goes on, with no length, so the bytes must stay valid until the call returns.
std::uint32_t CSerialRefresh_Ptr::OnHandFlow(SerialObjectPtr from, const std::uint8_t* value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnHandFlow(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnPurge(SerialObjectPtr from, std::uint8_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnPurge(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnTimeouts(SerialObjectPtr from, const std::uint8_t* value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnTimeouts(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnSpecialChars(SerialObjectPtr from, const std::uint8_t* value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnSpecialChars(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::OnEscape(SerialObjectPtr from, std::uint8_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.OnEscape(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::SetDataBits(SerialObjectPtr from, std::uint32_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.SetDataBits(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::SetParity(SerialObjectPtr from, std::uint32_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.SetParity(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::SetStopBits(SerialObjectPtr from, std::uint32_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.SetStopBits(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::SetBreak(SerialObjectPtr from, std::uint32_t value) {
    return ForwardUnderNodeMutex(
        [&](CSerialObject_Ptr& next) { return next.SetBreak(from, value); });
}

std::uint32_t CSerialRefresh_Ptr::SendZELData(SerialObjectPtr from, const std::uint8_t* data,
                                              std::uint32_t length, SerialObjectPtr to) {
    // An explicit target wins over the next node; with neither, the result is 0, which
    // ReceiveZELPacket reports as not accepted.
    const SerialObjectPtr target = to ? std::move(to) : GetNext();
    if (!target) {
        return 0;
    }
    // Every port of the system's rings is a virtual port: a stream bound for one is parsed here
    // and its records go to this node's next node.
    if (dynamic_cast<CSerialPort_Ptr*>(target.get()) != nullptr) {
        // The target only decided where to parse; it is not passed along as the receiver.
        return CSerialObject_Ptr::SendZELData(std::move(from), data, length, nullptr);
    }
    // The null argument lets the receiver choose its own target; another pass-through node would
    // fall back to its GetNext().
    return target->SendZELData(std::move(from), data, length, nullptr);
}
