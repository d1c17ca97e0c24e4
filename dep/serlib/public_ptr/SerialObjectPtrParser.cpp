// The stream parser of the serial node and its record builders.
#include <algorithm>
#include <cstring>

#include "dep/serlib/public_ptr/SerialObjectPtr.h"
#include "dep/serlib/public_ptr/SerialPortPtr.h"
#include "dep/serlib/stream/LittleEndian.h"
#include "platform/text.h"

namespace {

using serlib::ZelReadResult;
using serlib::ZelRecord;

// The argument is turned into text and joined to its neighbours, so PARSER_AT(423) is one string
// literal ending in "(423)" that can be kept as a plain pointer.
#define PARSER_AT(line) "CSerialObject_Ptr::SendZELDataAfterParsing: (" #line ")"

// Where a refused record of each kind is logged from, its level and its text.
struct RefusalText {
    // Null means the kind has no refusal text; DeliverRecord tests this field before it logs.
    const char* where;
    std::uint32_t level;
    const char* format;
};

// Each format must hold exactly two %s, the sender and then the target, because DeliverRecord
// passes those two strings whichever kind was refused. A new kind without a case here is refused
// silently.
RefusalText RefusalOf(std::uint8_t kind) {
    switch (kind) {
        case serlib::SerialLineStatus:
            return {PARSER_AT(423), IQmLogger::kTrace,
                    "Failed to send SerialLineStatus to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialModemStatus:
            return {PARSER_AT(466), IQmLogger::kTrace,
                    "Failed to send SerialModemStatus to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialBaudRate:
            return {PARSER_AT(489), IQmLogger::kTrace,
                    "Failed to send SerialBaudRate to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialHandFlow:
            return {PARSER_AT(508), IQmLogger::kTrace,
                    "Failed to send SerialHandFlow to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialPurge:
            return {PARSER_AT(524), IQmLogger::kTrace,
                    "Failed to send SerialPurge to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialLineControl:
            return {PARSER_AT(403), IQmLogger::kTrace,
                    "Failed to send SerialLineControl to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialModemControl:
            return {PARSER_AT(448), IQmLogger::kTrace,
                    "Failed to send SerialModemControl to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialTimeouts:
            return {PARSER_AT(539), IQmLogger::kTrace,
                    "Failed to send SerialTimeouts to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialSpecialChars:
            return {PARSER_AT(558), IQmLogger::kTrace,
                    "Failed to send SerialSpecialChars to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        case serlib::SerialEscape:
            return {PARSER_AT(576), IQmLogger::kTrace,
                    "Failed to send SerialEscape to next obj [lpFrom: 0x%s -> lpTo: 0x%s]."};
        // SerialData also lands here, but DeliverRecord logs its failure itself, with the byte
        // count.
        default:
            return {nullptr, 0, nullptr};
    }
}

// Keeps the low 8 bits of the value: 0x103 gives 0x03.
std::uint8_t ByteOf(const ZelRecord& record) {
    return static_cast<std::uint8_t>(record.value);
}

}  // namespace

// Walks the stream record by record and hands each known one to DeliverRecord. The result speaks
// of the stream only: 1 when the walk reached its end, even if the target refused records, and 0
// for empty input or a truncated record. Records delivered before a truncated one stay delivered.
std::uint32_t CSerialObject_Ptr::SendZELDataAfterParsing(SerialObjectPtr from,
                                                         const std::uint8_t* data,
                                                         std::uint32_t length, SerialObjectPtr to) {
    if (data == nullptr || length == 0) {
        return 0;
    }
    // Without a sender this node stands in for it, which needs the node to be owned by a
    // shared_ptr. The local also keeps the object behind the raw cacheOwner pointer alive.
    const SerialObjectPtr sender = from ? std::move(from) : shared_from_this();
    // Held for the whole walk: a ring unlinked meanwhile cannot free the target under it.
    const SerialObjectPtr target = to ? std::move(to) : NextLink();
    // Only a port remembers what it sent; its cache drives the change filter.
    CSerialObject_Ptr* cacheOwner =
        dynamic_cast<CSerialPort_Ptr*>(sender.get()) != nullptr ? sender.get() : nullptr;
    // Read once per call, so a level changed during the walk does not affect the header trace
    // below.
    const bool tracing = m_pLogger && m_pLogger->IsEnabled(IQmLogger::kTrace);

    serlib::ZelStreamReader reader(data, length);
    ZelRecord record;
    for (;;) {
        const ZelReadResult result = reader.Next(record);
        if (result == ZelReadResult::End) {
            return 1;
        }
        // Comes before the result checks, so the headers of unknown and truncated records are
        // traced too.
        if (tracing) {
            Log(IQmLogger::kTrace, PARSER_AT(334), "ZEL data header type: <%d> - %s", record.kind,
                serlib::ZelDataTypeName(record.kind));
        }
        // An unknown kind does not end the walk or change the result; the loop goes on with what
        // the reader yields next.
        if (result == ZelReadResult::UnknownKind) {
            Log(IQmLogger::kError, PARSER_AT(582), "Data type not exist");
            continue;
        }
        // Ends the walk, since the cut record leaves no start for a following one.
        if (result == ZelReadResult::Truncated) {
            Log(IQmLogger::kError, PARSER_AT(590),
                "%s record at offset %u runs past the end of the stream (%u bytes); dropped.",
                serlib::ZelDataTypeName(record.kind), static_cast<unsigned>(reader.RecordOffset()),
                static_cast<unsigned>(length));
            return 0;
        }
        DeliverRecord(record, sender, target, cacheOwner);
    }
}

// Decides whether a baud rate or modem control record differs from what the sending port last had
// accepted. False means drop it quietly, which DeliverRecord does not treat as a refusal. Any kind
// other than SerialBaudRate is handled as modem control, so call it for these two kinds only.
bool CSerialObject_Ptr::PassesChangeFilter(const ZelRecord& record, CSerialObject_Ptr* cacheOwner) {
    if (cacheOwner == nullptr) {
        return true;
    }
    // Starts as "nothing cached". The flag is needed beside the value: with no cache, a first
    // record of 0 would otherwise equal the zero in cached and be dropped.
    std::uint32_t empty = 1;
    if (record.kind == serlib::SerialBaudRate) {
        std::uint32_t cached = 0;
        cacheOwner->GetCachedBaudRate(&cached, &empty);
        // With 9600 cached, another 9600 stops here, while 19200 passes. The passing value is
        // cached by DeliverRecord only once the target accepts it.
        if (empty == 0 && cached == record.value) {
            cacheOwner->SetCachedBaudRate(record.value);
            return false;
        }
        return true;
    }
    std::uint8_t cached = 0;
    cacheOwner->GetCachedModemControl(&cached, &empty);
    if (empty == 0 && cached == ByteOf(record)) {
        cacheOwner->SetCachedModemControl(ByteOf(record));
        return false;
    }
    // Reached only for a modem control change; an empty cache is shown as 0x0 on the left.
    if (m_pLogger && m_pLogger->IsEnabled(IQmLogger::kTrace)) {
        Log(IQmLogger::kTrace, PARSER_AT(441), "MC: 0x%x -> 0x%x", empty != 0 ? 0u : cached,
            static_cast<unsigned>(ByteOf(record)));
    }
    return true;
}

// Works in three steps: kinds with their own handling return early, the rest go to the matching
// target method, and an accepted setting is then cached for the sending port. A missing target
// leaves accepted at 0 and so counts as a refusal.
void CSerialObject_Ptr::DeliverRecord(const ZelRecord& record, const SerialObjectPtr& sender,
                                      const SerialObjectPtr& target,
                                      CSerialObject_Ptr* cacheOwner) {
    std::uint32_t accepted = 0;
    switch (record.kind) {
        case serlib::SerialData: {
            // Called before delivery, so activity is noted even when there is no target or it
            // refuses the data.
            OnDataActivity();
            const auto count = static_cast<std::uint32_t>(record.bytes.size());
            if (target) {
                accepted = target->OnSerialData(sender, record.bytes.data(), count);
            }
            // Lost data is logged as an error, unlike the refused settings below, which are logged
            // at trace level.
            if (accepted == 0) {
                Log(IQmLogger::kError, PARSER_AT(358),
                    "Failed to send SerialData to next obj [lpFrom: 0x%s -> lpTo: 0x%s, cnt:%d].",
                    platform::PointerText(sender.get()).c_str(),
                    platform::PointerText(target.get()).c_str(), static_cast<int>(count));
            }
            return;
        }
        // This notice and the next carry no sender, and their outcome is neither checked nor
        // logged.
        case serlib::SerialWriteLength:
            if (target) {
                target->OnWriteLength(nullptr, record.value);
            }
            return;
        case serlib::SerialWriteUnexpectedEnd:
            if (target) {
                target->OnWriteUnexpectedEnd(nullptr, nullptr, 0);
            }
            return;
        case serlib::SerialBaudRate:
        case serlib::SerialModemControl:
            // Must run before delivery, so that a repeated setting never reaches the target.
            if (!PassesChangeFilter(record, cacheOwner)) {
                return;
            }
            break;
        default:
            break;
    }

    // The opaque payloads are handed on as copies.
    serlib::HandFlowBytes handFlow{};
    serlib::TimeoutsBytes timeouts{};
    serlib::SpecialCharsBytes specialChars{};
    if (target) {
        switch (record.kind) {
            case serlib::SerialLineStatus:
                accepted = target->OnLineStatus(sender, ByteOf(record));
                break;
            case serlib::SerialModemStatus:
                accepted = target->OnModemStatus(sender, ByteOf(record));
                break;
            case serlib::SerialBaudRate:
                accepted = target->OnBaudRate(sender, record.value);
                break;
            case serlib::SerialHandFlow:
                // Copies the full array size without a check here, so it relies on the reader
                // giving this kind at least that many bytes. The same holds for the timeouts and
                // special characters.
                std::copy_n(record.bytes.begin(), handFlow.size(), handFlow.begin());
                accepted = target->OnHandFlow(sender, handFlow.data());
                break;
            case serlib::SerialPurge:
                accepted = target->OnPurge(sender, ByteOf(record));
                break;
            case serlib::SerialLineControl:
                accepted = target->OnLineControl(sender, ByteOf(record));
                break;
            case serlib::SerialModemControl:
                accepted = target->OnModemControl(sender, ByteOf(record));
                break;
            case serlib::SerialTimeouts:
                std::copy_n(record.bytes.begin(), timeouts.size(), timeouts.begin());
                accepted = target->OnTimeouts(sender, timeouts.data());
                break;
            case serlib::SerialSpecialChars:
                std::copy_n(record.bytes.begin(), specialChars.size(), specialChars.begin());
                accepted = target->OnSpecialChars(sender, specialChars.data());
                break;
            case serlib::SerialEscape:
                accepted = target->OnEscape(sender, ByteOf(record));
                break;
            default:
                break;
        }
    }

    if (accepted == 0) {
        const RefusalText refusal = RefusalOf(record.kind);
        // A level below kTrace would be logged without asking the logger. RefusalOf gives kTrace
        // for each kind it knows, so these texts appear only when trace is enabled.
        if (refusal.where != nullptr && (refusal.level < IQmLogger::kTrace ||
                                         (m_pLogger && m_pLogger->IsEnabled(refusal.level)))) {
            // The temporary pointer texts live until the end of this statement, so their c_str()
            // pointers stay valid during the call.
            Log(refusal.level, refusal.where, refusal.format,
                platform::PointerText(sender.get()).c_str(),
                platform::PointerText(target.get()).c_str());
        }
        return;
    }
    if (cacheOwner == nullptr) {
        return;
    }
    // Done only after acceptance. If a refused 9600 were cached, the next 9600 would be filtered
    // out and the target would never get it. Status, purge and escape records are not cached.
    switch (record.kind) {
        case serlib::SerialBaudRate:
            cacheOwner->SetCachedBaudRate(record.value);
            break;
        case serlib::SerialModemControl:
            cacheOwner->SetCachedModemControl(ByteOf(record));
            break;
        case serlib::SerialLineControl:
            cacheOwner->SetCachedLineControl(ByteOf(record));
            break;
        case serlib::SerialHandFlow:
            cacheOwner->SetCachedHandFlow(handFlow.data());
            break;
        case serlib::SerialTimeouts:
            cacheOwner->SetCachedTimeouts(timeouts.data());
            break;
        case serlib::SerialSpecialChars:
            cacheOwner->SetCachedSpecialChars(specialChars.data());
            break;
        default:
            break;
    }
    return;
}

// Builds records from raw bytes. The list is empty for null or zero-length data and for a payload
// over the capacity; kinds other than SerialData give exactly one record.
ZELDataList CSerialObject_Ptr::MakeZELDataList(std::uint32_t kind, const std::uint8_t* data,
                                               std::uint32_t length) {
    if (data == nullptr || length == 0) {
        return {};
    }
    // Must precede the capacity check, because serial data may be longer than one record and is
    // split instead of rejected.
    if (kind == serlib::SerialData) {
        return SplitSerialData(data, length);
    }
    if (length > serlib::kZelPayloadCapacity) {
        return {};
    }
    auto record = std::make_shared<ZELDataStruct>();
    record->kind = static_cast<std::uint8_t>(kind);
    // Clears the bytes behind a short payload, since the record stores no length for these kinds.
    std::memset(record->payload, 0, sizeof(record->payload));
    std::memcpy(record->payload, data, length);
    return {record};
}

// Cuts the data into records of at most kZelStructMaxSerialData bytes, in stream order. A length
// of twice that maximum plus 5 gives two full records and one of 5 bytes; zero length gives none.
ZELDataList CSerialObject_Ptr::SplitSerialData(const std::uint8_t* data, std::uint32_t length) {
    ZELDataList records;
    if (data == nullptr) {
        return records;
    }
    for (std::uint32_t offset = 0; offset < length;) {
        // The limit must fit in 16 bits, and together with the 2-byte count it must fit in the
        // payload. Inside the loop offset is below length, so count is at least 1 and the loop
        // ends.
        const auto count = static_cast<std::uint16_t>(
            std::min<std::size_t>(serlib::kZelStructMaxSerialData, length - offset));
        auto record = std::make_shared<ZELDataStruct>();
        std::memset(record.get(), 0, sizeof(ZELDataStruct));
        record->kind = serlib::SerialData;
        // The count goes first, low byte first: 0x0102 is stored as 02 01. The data therefore
        // starts at payload + 2.
        serlib::StoreLe16(record->payload, count);
        std::memcpy(record->payload + 2, data + offset, count);
        records.push_back(std::move(record));
        offset += count;
    }
    return records;
}
