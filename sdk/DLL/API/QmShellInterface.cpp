/*
 * Turns pipe transactions into plain error codes and builds two service queries on them. Request
 * converts an out-of-memory exception into a code, and RequestStatus adds the status that the
 * service put in its answer.
 */
#include "sdk/DLL/API/QmShellInterface.h"

#include <new>

#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiRequests.h"

namespace zelkapi {

namespace protocol = tandemix::protocol;

CQmShellInterface::~CQmShellInterface() {
    // For a CServiceInterface this is the second stop, after the one in its own destructor, so
    // Stop has to tolerate being repeated.
    CQmShellInterface::Stop();
}

std::uint32_t CQmShellInterface::Request(protocol::ApiPacket& request, protocol::ApiPacket* answer,
                                         bool exchange) {
    try {
        return Transact(request, answer, exchange);
    } catch (const std::bad_alloc&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::uint32_t CQmShellInterface::RequestStatus(protocol::ApiPacket& request) {
    protocol::ApiPacket answer;
    const std::uint32_t error = Request(request, &answer);
    if (error != platform::ERROR_SUCCESS) {
        return error;
    }
    // The caller gets one number for both cases: a transport error, or else the service's own
    // status.
    return answer.Word(protocol::kStatusOffset);
}

std::uint32_t CQmShellInterface::GetProgramState(std::uint32_t* enabled, std::uint32_t* reserved) {
    if (enabled == nullptr || reserved == nullptr) {
        return platform::ERROR_INVALID_PARAMETER;
    }
    *enabled = 0;
    *reserved = 0;
    // Covers building the packets, which happens outside the handler in Request.
    try {
        protocol::ApiPacket request =
            protocol::BuildRequest(protocol::QmServiceApi::nServiceGetProgramState);
        protocol::ApiPacket answer;
        const std::uint32_t error = Request(request, &answer);
        if (error != platform::ERROR_SUCCESS) {
            return error;
        }
        *enabled = answer.Word(protocol::kArgumentOffset);
        *reserved = answer.Word(protocol::kSecondArgumentOffset);
    } catch (const std::bad_alloc&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    return platform::ERROR_SUCCESS;
}

std::uint32_t CQmShellInterface::GetVersionInfo(protocol::QmZelkServiceVersion* out) {
    try {
        protocol::ApiPacket request =
            protocol::BuildRequest(protocol::QmServiceApi::nServiceGetVersion);
        protocol::ApiPacket answer;
        const std::uint32_t error = Request(request, &answer);
        if (error != platform::ERROR_SUCCESS) {
            return error;
        }
        // The decoder gets a bare pointer without a length, so the buffer must hold the whole
        // fixed part before the call.
        answer.Resize(protocol::kFixedPartSize);  // a short answer reads as zeros
        *out = protocol::DecodeServiceVersion(answer.Data() + protocol::kArgumentOffset);
    } catch (const std::bad_alloc&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    return platform::ERROR_SUCCESS;
}

}  // namespace zelkapi
