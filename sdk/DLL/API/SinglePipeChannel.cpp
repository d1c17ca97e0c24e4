/*
 * Forwards the events of one pipe connection to its client: an arriving message becomes a
 * ReceivePacket call, a lost connection an OnChannelLost call.
 */
#include "sdk/DLL/API/SinglePipeChannel.h"

#include "sdk/DLL/API/SinglePipeClient.h"
#include "src/service/protocol/ApiAnswers.h"

namespace zelkapi {

CSinglePipeChannel::CSinglePipeChannel(okvlib::CConnection* connection, CSinglePipeClient* client)
    : CChannel(connection), m_connection(connection), m_client(client) {
    // The service's answers are read whole, the largest port list too.
    SetMaxFrameLength(tandemix::protocol::kLargestAnswerSize);
}

CSinglePipeChannel::~CSinglePipeChannel() {
    // The threads must end while OnReceive and OnClose can still be called.
    Stop();
}

void CSinglePipeChannel::OnReceive(std::uint32_t size) {
    m_client->ReceivePacket(this, size);
}

std::uint32_t CSinglePipeChannel::OnClose() {
    m_client->OnChannelLost(this);
    return 1;
}

}  // namespace zelkapi
