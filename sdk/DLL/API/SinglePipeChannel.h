// The message channel of the client's one connection to the service: it hands what it receives,
// and the loss of its connection, to its client.
#pragma once

#include <atomic>
#include <cstdint>

#include "src/service/pipe/Channel.h"

namespace zelkapi {

class CSinglePipeClient;

class CSinglePipeChannel : public okvlib::CChannel {
public:
    // Raises COkvException as the channel does; the connection is not closed then.
    CSinglePipeChannel(okvlib::CConnection* connection, CSinglePipeClient* client);
    // Stops the threads and closes the connection if it is still open.
    ~CSinglePipeChannel() override;

    // The connection the channel was built over; for telling channels apart only, since it is
    // gone once closed.
    const okvlib::CConnection* Connection() const noexcept { return m_connection; }

    // True for the first caller only: whoever gets true reports the loss of this channel's
    // connection to the client, so that it is reported once however the channel ended.
    bool TakeLossReport() noexcept { return !m_lossReported.exchange(true); }

protected:
    void OnReceive(std::uint32_t size) override;
    std::uint32_t OnClose() override;

private:
    const okvlib::CConnection* const m_connection;
    CSinglePipeClient* const m_client;
    std::atomic<bool> m_lossReported{false};
};

}  // namespace zelkapi
