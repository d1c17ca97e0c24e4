#include "platform/driver/StreamRecords.h"

namespace platform::driver {

namespace {

enum Kind : std::uint8_t {
    kSerialData = 0,
    kSerialModemStatus = 2,
    kSerialBaudRate = 3,
    kSerialHandFlow = 4,
    kSerialPurge = 5,
    kSerialLineControl = 6,
    kSerialModemControl = 7,
    kSerialSpecialChars = 9,
};

// Record sizes after the kind byte, for the kinds of known fixed size; -1 for unknown kinds and
// for SerialData, whose size is in the record.
int FixedPayload(std::uint8_t kind) {
    switch (kind) {
        case 1:
        case 2:
        case 5:
        case 6:
        case 7:
        case 10:
            return 1;
        case 3:
        case 11:
            return 4;
        case 4:
            return 16;
        case 8:
            return 20;
        case 9:
            return 6;
        case 12:
            return 0;
        default:
            return -1;
    }
}

void PutU32(Record& record, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        record.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

Record ByteRecord(std::uint8_t kind, std::uint8_t value) {
    return Record{kind, value};
}

}  // namespace

std::vector<Record> DataRecords(std::span<const std::uint8_t> data) {
    std::vector<Record> records;
    for (std::size_t at = 0; at < data.size(); at += kMaxDataPerRecord) {
        const std::size_t n = std::min(kMaxDataPerRecord, data.size() - at);
        Record record{kSerialData, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
        record.insert(record.end(), data.begin() + at, data.begin() + at + n);
        records.push_back(std::move(record));
    }
    return records;
}

Record BaudRateRecord(std::uint32_t baudRate) {
    Record record{kSerialBaudRate};
    PutU32(record, baudRate);
    return record;
}

Record LineControlRecord(std::uint8_t lineControl) {
    return ByteRecord(kSerialLineControl, lineControl);
}
Record PurgeRecord(std::uint8_t purge) {
    return ByteRecord(kSerialPurge, purge);
}
Record ModemControlRecord(std::uint8_t modemControl) {
    return ByteRecord(kSerialModemControl, modemControl);
}
Record ModemStatusRecord(std::uint8_t modemStatus) {
    return ByteRecord(kSerialModemStatus, modemStatus);
}

Record HandFlowRecord(const LineSettings& settings) {
    std::uint32_t handshake = 0x01;  // DTR is on while the port is open
    std::uint32_t replace = 0x40;    // and so is RTS
    if (settings.dtrDsr) {
        handshake |= 0x02 | 0x10;
    }
    if (settings.rtsCts) {
        handshake |= 0x08;
        replace = (replace & ~0x40u) | 0x80;
    }
    if (settings.xonXoffOut) {
        replace |= 0x01;
    }
    if (settings.xonXoffIn) {
        replace |= 0x02;
    }
    Record record{kSerialHandFlow};
    PutU32(record, handshake);
    PutU32(record, replace);
    PutU32(record, 0);  // XON limit
    PutU32(record, 0);  // XOFF limit
    return record;
}

Record SpecialCharsRecord(const LineSettings& settings) {
    return Record{kSerialSpecialChars, settings.eofChar, settings.errorChar, settings.breakChar,
                  settings.eventChar,  settings.xonChar, settings.xoffChar};
}

std::uint8_t LineControlByte(const LineSettings& settings, bool breakOn) {
    std::uint8_t value = static_cast<std::uint8_t>((settings.dataBits - 5) & 0x03);
    if (settings.stopBits != StopBits::One) {
        value |= 0x04;
    }
    switch (settings.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            value |= 0x08;
            break;
        case Parity::Even:
            value |= 0x18;
            break;
        case Parity::Mark:
            value |= 0x28;
            break;
        case Parity::Space:
            value |= 0x38;
            break;
    }
    if (breakOn) {
        value |= kLineControlBreak;
    }
    return value;
}

bool ReadWrittenStream(std::span<const std::uint8_t> stream,
                       const std::function<void(std::span<const std::uint8_t>)>& onData) {
    // Checked whole before anything is handed over, so a bad stream delivers nothing.
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::uint8_t kind = stream[at];
        if (kind == kSerialData) {
            if (stream.size() - at < 3) {
                return false;
            }
            const std::size_t n = stream[at + 1] | (stream[at + 2] << 8);
            if (stream.size() - at - 3 < n) {
                return false;
            }
            pieces.push_back(stream.subspan(at + 3, n));
            at += 3 + n;
            continue;
        }
        const int payload = FixedPayload(kind);
        if (payload < 0 || stream.size() - at - 1 < static_cast<std::size_t>(payload)) {
            return false;
        }
        at += 1 + static_cast<std::size_t>(payload);
    }
    for (const auto& piece : pieces) {
        onData(piece);
    }
    return true;
}

}  // namespace platform::driver
