#include "platform/driver/testing/Forwarder.h"

#include "dep/serlib/stream/ZelDataType.h"

namespace platform::driver::testing {

namespace {
// How long one wait for a packet lasts before the stop flag is looked at again.
constexpr std::uint32_t kStopCheckMs = 20;
}  // namespace

Forwarder::Forwarder(std::shared_ptr<PortClient> from, std::shared_ptr<PortClient> to,
                     std::size_t window)
    : from_(std::move(from)), to_(std::move(to)), window_(window), thread_([this] { Run(); }) {}

Forwarder::~Forwarder() {
    stop_ = true;
    thread_.join();
}

void Forwarder::Run() {
    while (!stop_) {
        // Every packet that came while the last ones were carried, in their order; each is still
        // written on its own, as the service writes each record it receives.
        for (const DriverPacket& packet : from_->TakePackets(kStopCheckMs)) {
            if (packet.type == PortDataType_Open) {
                QmZelOpenStatus(from_->Handle(), 0);
            } else if (packet.type == PortDataType_Close) {
                QmZelCloseAccepted(from_->Handle());
            } else if (packet.type == PortDataType_Data) {
                // The port device takes the whole stream and keeps its serial data.
                to_->WriteAhead(packet.data, window_);
            }
        }
    }
}

}  // namespace platform::driver::testing
