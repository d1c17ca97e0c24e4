/*
 * Reduces a port map to its pairs in one pass.
 */
#include "sdk/DLL/API/PortRecordMap.h"

namespace zelkapi {

std::vector<std::pair<std::uint32_t, std::uint32_t>> PairsOf(const QmZelkPortRecordMap& ports) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& [port, record] : ports) {
        const std::uint32_t partner = record.Pair.PortNo2;
        // With 3 and 5 paired, 3 is skipped and 5 gives (3, 5).
        if (partner > port) {
            continue;  // listed with its higher end
        }
        pairs.emplace_back(partner != 0 ? partner : port, port);
    }
    return pairs;
}

}  // namespace zelkapi
