/*
 * Converts between the stored byte image of the pair list and the map that has an entry under
 * every port number. Parsing settles conflicts in favour of the later record and notes each loser
 * with its reason, so that loaded and dropped records add up to the whole ones. Building goes the
 * other way and folds the two entries of a pair back into one record.
 */
#include "src/service/PortsList.h"

#include "platform/text.h"

using tandemix::protocol::DecodePair;
using tandemix::protocol::Encode;
using tandemix::protocol::QmZelkPair;

namespace {

// Takes a copy and swaps the two port numbers; the other contents of the record stay as they are.
QmZelkPair Exchanged(QmZelkPair record) {
    std::swap(record.PortNo1, record.PortNo2);
    return record;
}

// Takes a loaded record out of the map again, both of its entries.
void Unload(ZelkConnectionMap& connections, const QmZelkPair& record) {
    connections.erase(record.PortNo1);
    if (record.PortNo2 != 0) {
        connections.erase(record.PortNo2);
    }
}

}  // namespace

PortsListContent ParsePortsList(const std::uint8_t* data, std::size_t size) {
    PortsListContent content;
    // Integer division leaves a partial record at the end unread: 50 bytes give 2 whole records
    // and 2 stray bytes.
    const std::size_t whole = size / QmZelkPair::kSize;
    content.wholeRecords = static_cast<std::uint32_t>(whole);
    content.strayBytes = static_cast<std::uint32_t>(size % QmZelkPair::kSize);
    // The stored position and record of every loaded record, under each of its numbers.
    std::map<std::uint32_t, std::pair<std::uint32_t, QmZelkPair>> owners;
    for (std::size_t i = 0; i < whole; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        const QmZelkPair record = DecodePair(data + QmZelkPair::kSize * i);
        if (record.PortNo1 == 0) {
            content.dropped.push_back({index, record, "port number 0"});
            continue;
        }
        if (record.PortNo1 == record.PortNo2) {
            content.dropped.push_back({index, record, "the same port at both ends"});
            continue;
        }
        // One record can push out two: after (3,4) and (5,6), a record (4,5) drops both, leaving
        // entries for 4 and 5 only.
        for (const std::uint32_t number : {record.PortNo1, record.PortNo2}) {
            const auto owner = owners.find(number);
            if (number == 0 || owner == owners.end()) {
                continue;
            }
            // This must be a copy, not a reference: the erase calls below destroy the map node it
            // comes from while its numbers are still needed.
            const auto [earlierIndex, earlier] = owner->second;
            content.dropped.push_back(
                {earlierIndex, earlier, platform::Format("replaced by record %u", index)});
            Unload(content.connections, earlier);
            // Removing both numbers keeps a record from being dropped twice. When (3,4) is
            // repeated, number 3 evicts the first copy and number 4 then finds no owner.
            owners.erase(earlier.PortNo1);
            owners.erase(earlier.PortNo2);
        }
        content.connections[record.PortNo1] = record;
        owners[record.PortNo1] = {index, record};
        if (record.PortNo2 != 0) {
            content.connections[record.PortNo2] = Exchanged(record);
            owners[record.PortNo2] = {index, record};
        }
    }
    // Holds because each record enters dropped at most once; (3,4), (5,6), (4,5) gives 3 - 2 = 1.
    content.loadedRecords =
        content.wholeRecords - static_cast<std::uint32_t>(content.dropped.size());
    return content;
}

std::vector<std::uint8_t> BuildPortsList(const ZelkConnectionMap& connections) {
    ZelkConnectionMap taken;
    for (const auto& [number, record] : connections) {
        // For the pair 3 and 4, entry 3 is taken first; entry 4 then names 3 in its PortNo2 and is
        // skipped. A loopback's 0 never blocks it, as 0 is not a key of the map.
        if (taken.count(record.PortNo1) == 0 && taken.count(record.PortNo2) == 0) {
            taken.emplace(number, record);
        }
    }
    std::vector<std::uint8_t> image(QmZelkPair::kSize * taken.size());
    std::size_t offset = 0;
    for (const auto& entry : taken) {
        Encode(entry.second, image.data() + offset);
        offset += QmZelkPair::kSize;
    }
    return image;
}
