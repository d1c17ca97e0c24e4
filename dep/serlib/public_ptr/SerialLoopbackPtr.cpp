/*
 * Turns a port's traffic back to it by parsing streams with the next node as the target.
 */
#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"

CSerialLoopback_Ptr::CSerialLoopback_Ptr(QmLoggerPtr logger)
    : CSerialObject_Ptr(std::move(logger)) {}

std::uint32_t CSerialLoopback_Ptr::OnPeerOpened(SerialObjectPtr) {
    const SerialObjectPtr next = GetNext();
    if (!next) {
        return 0;
    }
    // The caller's sender is dropped: the next node gets an empty one.
    return next->OnPeerOpened(nullptr);
}

void CSerialLoopback_Ptr::OnPeerClosed(SerialObjectPtr) {}

std::uint32_t CSerialLoopback_Ptr::OnSerialData(SerialObjectPtr, const std::uint8_t*,
                                                std::uint32_t) {
    return 0;
}

std::uint32_t CSerialLoopback_Ptr::SendZELData(SerialObjectPtr from, const std::uint8_t* data,
                                               std::uint32_t length, SerialObjectPtr) {
    // The null target makes the base parser fall back to this node's next, whatever target the
    // caller named.
    return CSerialObject_Ptr::SendZELData(std::move(from), data, length, nullptr);
}
