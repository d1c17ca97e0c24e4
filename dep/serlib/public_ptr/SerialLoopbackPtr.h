// The node that closes the ring of a loopback port: it parses every stream that reaches it and
// delivers the records to its next node, the port itself.
#pragma once

#include "dep/serlib/public_ptr/SerialObjectPtr.h"

class CSerialLoopback_Ptr : public CSerialObject_Ptr {
public:
    explicit CSerialLoopback_Ptr(QmLoggerPtr logger);

    std::string GetDescription() override { return PlainDescription(this); }

    std::uint32_t OnPeerOpened(SerialObjectPtr from) override;
    void OnPeerClosed(SerialObjectPtr from) override;
    std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                               std::uint32_t length) override;
    std::uint32_t SendZELData(SerialObjectPtr from, const std::uint8_t* data, std::uint32_t length,
                              SerialObjectPtr to) override;

    virtual std::uint32_t QueryLoopbackA() { return 1; }
    virtual std::uint32_t QueryLoopbackB() { return 1; }
};
