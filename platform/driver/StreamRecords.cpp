/*
 * Turns line settings, control values and program data into single stream records, and walks a
 * stream of such records to pull its data out. The framing is left to the codec; the code here
 * picks the record kind and lays out the payload. Nothing is kept between calls, so they may come
 * in any order, and a caller that wants several records in one stream joins their bytes itself.
 */
#include "platform/driver/StreamRecords.h"

#include "dep/serlib/stream/ZelStream.h"

namespace platform::driver {

namespace {

// Handflow bits of this layer's payload (see the header).
constexpr std::uint32_t kDtrOn = 0x01;
constexpr std::uint32_t kDtrHandshake = 0x02;
constexpr std::uint32_t kCtsHandshake = 0x08;
constexpr std::uint32_t kDsrHandshake = 0x10;
constexpr std::uint32_t kXonXoffOut = 0x01;
constexpr std::uint32_t kXonXoffIn = 0x02;
constexpr std::uint32_t kRtsOn = 0x40;
constexpr std::uint32_t kRtsHandshake = 0x80;

// Data is split by this layer's own limit while the codec has one too; the build stops if the two
// drift apart.
static_assert(kMaxDataPerRecord == serlib::kMaxSerialDataChunk);

Record Encoded(const serlib::ZelRecord& record) {
    Record bytes;
    serlib::AppendRecord(bytes, record);
    return bytes;
}

// Writes the lowest byte first whatever the byte order of the machine: 0x80 becomes 80 00 00 00.
void PutU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::vector<Record> DataRecords(std::span<const std::uint8_t> data) {
    return serlib::SplitSerialData(data, kMaxDataPerRecord);
}

std::size_t DataRecordSize(std::size_t n) {
    return serlib::kSerialDataHeaderSize + n;
}

void EncodeDataRecord(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    serlib::EncodeRecord(serlib::ZelRecord::Data(data), out);
}

Record BaudRateRecord(std::uint32_t baudRate) {
    return Encoded(serlib::ZelRecord::Word(serlib::SerialBaudRate, baudRate));
}

Record LineControlRecord(std::uint8_t lineControl) {
    return Encoded(serlib::ZelRecord::Byte(serlib::SerialLineControl, lineControl));
}

Record PurgeRecord(std::uint8_t purge) {
    return Encoded(serlib::ZelRecord::Byte(serlib::SerialPurge, purge));
}

Record ModemControlRecord(std::uint8_t modemControl) {
    return Encoded(serlib::ZelRecord::Byte(serlib::SerialModemControl, modemControl));
}

Record ModemStatusRecord(std::uint8_t modemStatus) {
    return Encoded(serlib::ZelRecord::Byte(serlib::SerialModemStatus, modemStatus));
}

Record HandFlowRecord(const LineSettings& settings) {
    // DTR is set whatever the settings say, while RTS is either plainly on or driven by the
    // handshake, not both. With rtsCts alone the two words come out as 0x09 and 0x80; with dtrDsr
    // alone as 0x13 and 0x40.
    std::uint32_t handshake = kDtrOn;
    std::uint32_t replace = settings.rtsCts ? kRtsHandshake : kRtsOn;
    if (settings.dtrDsr) {
        handshake |= kDtrHandshake | kDsrHandshake;
    }
    if (settings.rtsCts) {
        handshake |= kCtsHandshake;
    }
    if (settings.xonXoffOut) {
        replace |= kXonXoffOut;
    }
    if (settings.xonXoffIn) {
        replace |= kXonXoffIn;
    }
    serlib::HandFlowBytes payload{};
    PutU32(payload.data(), handshake);
    PutU32(payload.data() + 4, replace);
    // The XON and XOFF limits stay 0: the layer keeps no input buffer of that kind.
    return Encoded(serlib::ZelRecord::HandFlow(payload));
}

Record SpecialCharsRecord(const LineSettings& settings) {
    // The position in this list is the whole format: nothing in the payload names a character, so
    // swapping two entries would silently change their meaning.
    const serlib::SpecialCharsBytes payload{settings.eofChar,   settings.errorChar,
                                            settings.breakChar, settings.eventChar,
                                            settings.xonChar,   settings.xoffChar};
    return Encoded(serlib::ZelRecord::SpecialChars(payload));
}

std::uint8_t LineControlByte(const LineSettings& settings, bool breakOn) {
    serlib::LineControlFields fields;
    fields.breakOn = breakOn ? 1 : 0;
    fields.dataBits = settings.dataBits;
    fields.parity = static_cast<std::uint32_t>(settings.parity);
    fields.stopBits = static_cast<std::uint32_t>(settings.stopBits);
    // Settings the codec cannot encode fall back to eight data bits, no parity and one stop bit:
    // 0x03, or 0x43 with the break on, so the break state survives the fallback.
    return serlib::EncodeLineControl(fields).value_or(
        static_cast<std::uint8_t>(0x03 | (breakOn ? 0x40 : 0)));
}

bool ReadWrittenStream(std::span<const std::uint8_t> stream,
                       const std::function<void(std::span<const std::uint8_t>)>& onData) {
    // Read twice: checked whole before anything is handed over, so a bad stream delivers nothing.
    const auto walk = [stream](const auto& onRecord) {
        serlib::ZelStreamReader reader(stream);
        serlib::ZelRecord record;
        for (;;) {
            const serlib::ZelReadResult result = reader.Next(record);
            if (result == serlib::ZelReadResult::End) {
                return true;
            }
            if (result != serlib::ZelReadResult::Record) {
                return false;
            }
            onRecord(record);
        }
    };
    if (!walk([](const serlib::ZelRecord&) {})) {
        return false;
    }
    // The result is not looked at, as the same bytes were just walked to their end. A stream
    // without a SerialData record also returns true, with no call to onData.
    walk([&](const serlib::ZelRecord& record) {
        if (record.kind == serlib::SerialData) {
            onData(record.bytes);
        }
    });
    return true;
}

}  // namespace platform::driver
