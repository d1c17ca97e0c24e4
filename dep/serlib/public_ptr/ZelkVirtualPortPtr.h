// The port class the product engine creates for every port of a pair or a loopback: it connects
// itself, passes status changes along the ring as refreshes, and decides where the stream its
// application writes is parsed, so that every stream is parsed exactly once.
#pragma once

#include <cstdint>

#include "dep/serlib/public_ptr/VirtualPortPtr.h"

class CZelkVirtualPort : public CVirtualPort {
public:
    // Named "COM<port number>", not isolated to a session, started at once; an application's
    // open waits until the port's ring has closed for the first time.
    CZelkVirtualPort(std::uint32_t portNumber, const char* plugText1, const char* plugText2,
                     const char* unplugText, std::uint32_t overlapped, const char* aliasNameFormat,
                     QmLoggerPtr logger, std::uint32_t ignored);
    // As the most derived class it stops the queues and the driver I/O first: nothing may call
    // into it while its bases are taken apart.
    ~CZelkVirtualPort() override;

    // Passed to the next node when the node mutex is free within 1 ms, else dropped.
    void RefreshState(std::uint32_t value) override;
    // Parsed here when the target is a product port (the records go to this port's next
    // node); otherwise handed on raw to the target, which decides.
    std::uint32_t SendZELData(SerialObjectPtr from, const std::uint8_t* data, std::uint32_t length,
                              SerialObjectPtr to) override;
    bool CanConnect() override { return true; }
    std::uint32_t OnPortStatusChanged(const PortInfo& info) override;
};
