// Feeds arbitrary bytes to the stream reader and to the node parser on a pair and a loopback.
// The reader must stay inside the input, hand out only records that lie wholly inside it and
// encode back to the very bytes it read; the parser must deliver only such records. The address
// sanitizer catches every read past the input, which libFuzzer hands over in a buffer of exactly
// its size.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dep/serlib/public_ptr/SerialLoopbackPtr.h"
#include "dep/serlib/public_ptr/SerialRefreshPtr.h"
#include "dep/serlib/public_ptr/testing/RecordingPortFactory.h"
#include "dep/serlib/stream/ZelStream.h"

namespace {

using tandemix::testing::RecordingSerialPort;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "stream invariant broken: %s\n", what);
        std::abort();
    }
}

// Formats every entry it is given, as the real logger does, and keeps nothing. Traces are
// declined, as a logger at its usual level does, so that the parser's per-record trace does not
// dominate the run.
class FormattingLogger : public IQmLogger {
public:
    void VLog(std::uint32_t, const char* format, va_list args) override { Format(format, args); }
    void VLogTag(const char*, const char* format, va_list args) override { Format(format, args); }
    void LogDump(std::uint32_t, const std::uint8_t*, std::uint32_t, const char* format,
                 va_list args) override {
        Format(format, args);
    }
    bool IsEnabled(std::uint32_t level) override { return level < IQmLogger::kTrace; }

private:
    static void Format(const char* format, va_list args) {
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
    }
};

void WalkWithTheReader(const std::uint8_t* data, std::size_t size) {
    serlib::ZelStreamReader reader(data, size);
    serlib::ZelRecord record;
    std::size_t previous = 0;
    for (;;) {
        const serlib::ZelReadResult result = reader.Next(record);
        Check(reader.Offset() <= size, "offset past the end");
        if (result == serlib::ZelReadResult::End) {
            Check(reader.AtEnd(), "end before the end");
            return;
        }
        Check(reader.Offset() > previous || reader.Offset() == size, "no progress");
        previous = reader.Offset();
        if (result != serlib::ZelReadResult::Record) {
            continue;
        }
        const std::size_t start = reader.RecordOffset();
        const std::size_t length = reader.Offset() - start;
        Check(serlib::EncodedSize(record) == length, "size differs from what was read");
        if (!record.bytes.empty()) {
            Check(record.bytes.data() >= data + start &&
                      record.bytes.data() + record.bytes.size() <= data + reader.Offset(),
                  "payload outside its record");
        }
        std::vector<std::uint8_t> encoded(length);
        Check(serlib::EncodeRecord(record, encoded) == length, "record does not encode");
        Check(std::memcmp(encoded.data(), data + start, length) == 0, "encodes to other bytes");
    }
}

struct Rings {
    std::shared_ptr<IQmLogger> logger = std::make_shared<FormattingLogger>();
    std::shared_ptr<RecordingSerialPort> lower = std::make_shared<RecordingSerialPort>(5, logger);
    std::shared_ptr<RecordingSerialPort> higher = std::make_shared<RecordingSerialPort>(6, logger);
    std::shared_ptr<RecordingSerialPort> port = std::make_shared<RecordingSerialPort>(7, logger);
    std::shared_ptr<CSerialRefresh_Ptr> pairPass =
        std::make_shared<CSerialRefresh_Ptr>(nullptr, logger);
    std::shared_ptr<CSerialRefresh_Ptr> loopPass =
        std::make_shared<CSerialRefresh_Ptr>(nullptr, logger);
    std::shared_ptr<CSerialLoopback_Ptr> loop = std::make_shared<CSerialLoopback_Ptr>(logger);

    Rings() {
        tandemix::testing::LinkPair(lower, pairPass, higher);
        tandemix::testing::LinkLoopback(port, loopPass, loop);
        for (const auto& each : {lower, higher, port}) {
            each->KeepData(false);
        }
    }
    ~Rings() {
        tandemix::testing::UnlinkPair(lower, pairPass, higher);
        tandemix::testing::UnlinkLoopback(port, loopPass, loop);
    }
};

void ParseOnTheRings(const std::uint8_t* data, std::size_t size) {
    // Fresh rings for every input, so that each run starts from empty settings caches.
    Rings rings;
    // Each sender with the port its records reach.
    const std::pair<RecordingSerialPort*, RecordingSerialPort*> roads[] = {
        {rings.lower.get(), rings.higher.get()},
        {rings.higher.get(), rings.lower.get()},
        {rings.port.get(), rings.port.get()}};
    for (const auto& [sender, receiver] : roads) {
        const std::uint64_t before = receiver->DataBytes();
        const auto self = std::static_pointer_cast<RecordingSerialPort>(sender->shared_from_this());
        self->SendZELData(self, data, static_cast<std::uint32_t>(size), self->GetNext());
        // Serial data delivered can never exceed what the stream held.
        Check(receiver->DataBytes() - before <= size, "more data delivered than the stream held");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WalkWithTheReader(data, size);
    if (size <= 0xFFFFFFFFu) {
        ParseOnTheRings(data, size);
    }
    return 0;
}
