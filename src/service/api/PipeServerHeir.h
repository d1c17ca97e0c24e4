// The API side's pipe server: each client's requests are decoded, served and answered here, on
// that client's delivery thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "src/service/api/ZelkIface.h"
#include "src/service/pipe/PipeServer.h"
#include "src/service/protocol/ApiRequests.h"

class CZelkIface::CPipeServerHeir : public CPipeServer {
public:
    // Raises COkvException for a null iface or when the pipe server cannot be built.
    CPipeServerHeir(CZelkIface* iface, const std::string& configuredName, bool sessionSuffix,
                    std::uint32_t maxInstances, COkvSecattr* security,
                    std::uint32_t inputBufferSize, std::uint32_t outputBufferSize);
    ~CPipeServerHeir() override;

    void OnData(std::uint64_t id, std::uint32_t size) override;
    void OnNewConnection(CConnection* connection) override;
    void Close(CConnection* connection) override;

protected:
    void OnRefused(CConnection* connection, const platform::PipePeer& peer,
                   bool userLimit) override;

private:
    using ApiRequest = tandemix::protocol::ApiRequest;

    // Serves one request; false when a product command was refused for the client's version.
    bool Dispatch(std::uint64_t id, ApiRequest& request);
    void SendPortList(std::uint64_t id, ApiRequest& request);
    void SendShort(std::uint64_t id, ApiRequest& request, std::uint32_t status);
    void Send(std::uint64_t id, const tandemix::protocol::ApiPacket& answer, std::uint8_t code);
    void LogRefused(std::uint64_t id);
    // Whether the client's user may change ports, or machine-wide settings; a refusal is logged.
    enum class Right { ChangePorts, ChangeMachineSettings };
    bool Allowed(std::uint64_t id, Right right, const char* command);

    CZelkIface& m_iface;
    const std::uint32_t m_serviceUserId;
    // Refused connections not yet logged, and when the last line was written (ms).
    std::atomic<std::uint64_t> m_refusedUnlogged{0};
    std::atomic<std::uint64_t> m_lastRefusalLog{0};
};
