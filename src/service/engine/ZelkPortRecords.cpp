/*
 * Merges the system's ports and the stored pairs into one flat list, asking the reader for the
 * live state of stored numbers only.
 */
#include "src/service/engine/ZelkPortRecords.h"

using tandemix::protocol::QmZelkPortRecord;

std::vector<QmZelkPortRecord> BuildZelkPortRecords(const ZelkPhysicalPortMap& physical,
                                                   const ZelkConnectionMap& connections,
                                                   const ZelkPortStatusReader& readStatus) {
    std::vector<QmZelkPortRecord> records;
    records.reserve(physical.size() + connections.size());
    for (const auto& [number, info] : physical) {
        QmZelkPortRecord record;
        record.Pair.PortNo1 = number;
        record.Physical = 1;
        record.PhysicalInfo = info;
        records.push_back(record);
    }
    // A number present in both maps gets two records, the physical one first.
    for (const auto& [number, pair] : connections) {
        QmZelkPortRecord record;
        record.Pair = pair;
        ZelkPlugPortStatus status;
        // Without a reader or a plugged port the record is still listed, with its default state; a
        // stateMask of 0x200 gives PortOpened 1, 0x100 gives 0.
        if (readStatus && readStatus(number, &status)) {
            record.Enabled = 1;
            record.PortOpened = (status.stateMask & IZelkPortEngine::kStateVirtOpened) != 0 ? 1 : 0;
            record.Pid = status.processId;
            record.Overlapped = status.overlapped;
        }
        records.push_back(record);
    }
    return records;
}
