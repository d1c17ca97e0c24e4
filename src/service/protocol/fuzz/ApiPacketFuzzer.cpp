// Feeds arbitrary bytes to every packet reader of both ends, answers what the service would
// answer, and checks that whatever a reader accepts lies within the bytes it was given and comes
// back out unchanged. With TANDEMIX_FUZZ_SEEDS set, first writes one packet of every layout into
// that folder as a starting corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/service/protocol/ApiAnswers.h"
#include "src/service/protocol/ApiCommands.h"
#include "src/service/protocol/ApiNotifications.h"
#include "src/service/protocol/ApiRequests.h"

using namespace tandemix::protocol;

namespace {

// Traps instead of using assert, so the checks stay active in builds that define NDEBUG and the
// fuzzer reports a failure as a crash.
void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void WriteSeed(const std::string& folder, const char* name, const ApiPacket& packet) {
    const std::string path = folder + "/" + name;
    // Binary mode keeps the C library from translating bytes that look like line ends.
    FILE* file = std::fopen(path.c_str(), "wb");
    // A seed that cannot be opened is skipped; the corpus is only a starting point and the run
    // goes on without it.
    if (file == nullptr) {
        return;
    }
    std::fwrite(packet.Data(), 1, packet.Size(), file);
    std::fclose(file);
}

void WriteSeeds(const std::string& folder) {
    // The two records are the ends of one pair, with mirrored port numbers: port 5 is open by
    // process 7, and port 6 is plugged but closed.
    const QmZelkPortRecord end5{{5, 6, 1, 2, 1, 0}, 0, 0, 1, 1, 7, 0};
    const QmZelkPortRecord end6{{6, 5, 1, 2, 1, 0}, 0, 0, 1, 0, 0xFFFFFFFF, 0};
    WriteSeed(folder, "get-version", BuildRequest(QmServiceApi::nServiceGetVersion));
    WriteSeed(folder, "enable", BuildEnablePortsRequest(1));
    WriteSeed(folder, "add-pair", BuildAddPairRequest(end5.Pair));
    WriteSeed(folder, "remove-pair", BuildRemovePairRequest(5, 6));
    WriteSeed(folder, "inform", BuildInformApiVersionRequest(QmZelkVersion::ThisProgram()));
    WriteSeed(folder, "check-update", BuildSetCheckUpdateRequest(1));
    WriteSeed(folder, "port-list", BuildPortListAnswer(BuildRequest(100), {end5, end6}));
    WriteSeed(folder, "general", BuildGeneralNotification(kGeneralRefreshAll));
    WriteSeed(folder, "device", BuildDeviceNotification(5, true, false, {end5, end6}));
    WriteSeed(folder, "enable-state", BuildEnableStateNotification(1, 0));
    // This answer is written into a request's working packet, so the request is first built and
    // read back as the service would do it.
    ApiRequest request;
    const ApiPacket inform = BuildInformApiVersionRequest({});
    ApiRequest::Read(inform.Data(), inform.Size(), &request);
    AnswerInformApiVersion(request.Packet(), true);
    WriteSeed(folder, "inform-answer", request.Packet());
}

// The service's side: read a request and answer it as the dispatcher would.
void ServeRequest(const std::uint8_t* data, std::size_t size) {
    ApiRequest request;
    if (ApiRequest::Read(data, size, &request) != PacketResult::eOk) {
        // Being shorter than the header is the only permitted reason to refuse a message, whatever
        // its code or size word says.
        Check(size < kHeaderSize);
        return;
    }
    // The working packet may be longer than the input because of its padding, while the received
    // size must stay that of the input.
    Check(request.Packet().Size() >= kExtendedPacketSize && request.ReceivedSize() == size);
    Check(std::memcmp(request.Packet().Data(), data, size) == 0);
    // The arguments are copied out before any answer is made, since answers overwrite the packet
    // they are read from.
    const QmZelkPair pair = request.Pair();
    const QmZelkVersion version = request.ClientVersion();
    (void)VersionTextString(version.Text);
    ApiPacket& packet = request.Packet();
    switch (request.Code()) {
        case QmServiceApi::nServiceGetVersion:
            AnswerServiceVersion(packet);
            Check(packet.Size() == kFixedPartSize);
            break;
        case ZelkServiceApi::nServiceGetPorts: {
            // The list answer is a packet of its own, so the request is still intact for the
            // failure answer tried next.
            const ApiPacket answer = BuildPortListAnswer(packet, {QmZelkPortRecord{pair}});
            Check(answer.Size() == kPortRecordsOffset + QmZelkPortRecord::kSize);
            AnswerPortListFailure(packet, 1359);
            // A failure answer has 708 bytes even when the request was longer.
            Check(packet.Size() == kExtendedPacketSize);
            break;
        }
        case ZelkServiceApi::nServiceInformApiVersion:
            AnswerInformApiVersion(packet, version.Version == kProgramVersion);
            Check(packet.Size() == kExtendedPacketSize);
            break;
        default:
            // The status is mixed from two argument words so that the input can produce many
            // values; it carries no meaning. Both words are read before AnswerShort changes the
            // packet.
            AnswerShort(packet, request.Value() ^ request.SecondPort());
            // The size word must have been rewritten along with the cut to 672 bytes.
            Check(packet.Size() == kFixedPartSize && packet.Header().size == kFixedPartSize);
            break;
    }
}

void CheckRecords(const std::uint8_t* data, std::size_t size, std::size_t offset,
                  const std::vector<QmZelkPortRecord>& records) {
    // Comes before the comparison below, which would otherwise read past the input if a reader
    // accepted too large a record count.
    Check(offset + QmZelkPortRecord::kSize * records.size() <= size);
    std::uint8_t image[QmZelkPortRecord::kSize];
    for (std::size_t i = 0; i < records.size(); ++i) {
        Encode(records[i], image);
        // Every byte of a record image belongs to a field, so decoding and encoding must give back
        // the received bytes exactly.
        Check(std::memcmp(image, data + offset + QmZelkPortRecord::kSize * i, sizeof image) == 0);
    }
}

// The client's side: every answer and notification reader.
void ReadAsClient(const std::uint8_t* data, std::size_t size) {
    ApiPacketHeader header;
    if (ReadHeader(data, size, &header) != PacketResult::eOk) {
        // The header stays at its defaults in this case, and the readers below still run, since
        // each has to cope with short input by itself.
        Check(size < kHeaderSize);
    }
    std::vector<QmZelkPortRecord> records;
    if (ReadPortListAnswer(data, size, &records) == PacketResult::eOk) {
        CheckRecords(data, size, kPortRecordsOffset, records);
    }
    DeviceNotification device;
    if (ReadDeviceNotification(data, size, &device) == PacketResult::eOk) {
        CheckRecords(data, size, kDeviceRecordsOffset, device.records);
        // The flags are passed on as true or false, so a flag word such as 7 need not come back
        // unchanged. Only the size is compared, and the input may be longer because bytes after
        // the last record are allowed.
        const ApiPacket again = BuildDeviceNotification(device.port, device.arrived != 0,
                                                        device.physical != 0, device.records);
        Check(again.Size() <= size);
    }
    QmZelkServiceVersion service;
    if (ReadServiceVersionAnswer(data, size, &service) == PacketResult::eOk) {
        (void)VersionTextString(service.Text);
    }
    // These variables only receive output. The results of the remaining readers are ignored, as
    // the calls are made to exercise their memory accesses under the fuzzer.
    std::uint32_t a = 0, b = 0;
    QmZelkVersion version;
    ReadProgramStateAnswer(data, size, &a, &b);
    ReadInformApiVersionAnswer(data, size, &a, &version);
    ReadGeneralNotification(data, size, &a);
    ReadEnableStateNotification(data, size, &a, &b);
}

}  // namespace

// libFuzzer calls this once before the first input, so the seeds are written once per process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("TANDEMIX_FUZZ_SEEDS")) {
        WriteSeeds(folder);
    }
    return 0;
}

// The same bytes go to both sides, whichever kind of packet they resemble, so each reader also
// meets packets meant for another.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServeRequest(data, size);
    ReadAsClient(data, size);
    return 0;
}
