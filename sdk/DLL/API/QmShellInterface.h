// The pipe client with the two general requests: the service's version and its program state.
#pragma once

#include <cstdint>

#include "sdk/DLL/API/SinglePipeClientEx.h"
#include "src/service/protocol/ApiRecords.h"

namespace zelkapi {

class CQmShellInterface : public CSinglePipeClientEx {
public:
    CQmShellInterface() = default;
    ~CQmShellInterface() override;

    // Request 4: both outputs set to 0 first, then on success the answer's words at 20 and 24;
    // 87 when either pointer is null. The answer's status is not looked at.
    std::uint32_t GetProgramState(std::uint32_t* enabled, std::uint32_t* reserved);
    // Request 0: the 48 answer bytes from offset 20 (zeros where the answer is shorter). The
    // answer's status is not looked at.
    std::uint32_t GetVersionInfo(tandemix::protocol::QmZelkServiceVersion* out);

protected:
    // Sends the request and waits: the transaction's error, or 0 with the answer (read as if
    // followed by zeros).
    std::uint32_t Request(tandemix::protocol::ApiPacket& request,
                          tandemix::protocol::ApiPacket* answer, bool exchange = false);
    // As Request, and then the answer's status.
    std::uint32_t RequestStatus(tandemix::protocol::ApiPacket& request);
};

}  // namespace zelkapi
