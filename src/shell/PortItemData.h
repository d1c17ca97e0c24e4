// The data of a tree item: both COM numbers of a pair in full (PortNo2 0 for a loopback), so no
// two pairs can share one value; both 0 for the "My Computer" root.
#pragma once

#include <QVariant>
#include <cstdint>

namespace zelk {

struct PortItemData {
    std::uint32_t PortNo1 = 0;
    std::uint32_t PortNo2 = 0;

    bool IsRoot() const { return PortNo1 == 0 && PortNo2 == 0; }
    quint64 Packed() const { return quint64{PortNo1} | quint64{PortNo2} << 32; }
    static PortItemData FromPacked(quint64 packed) {
        return {static_cast<std::uint32_t>(packed), static_cast<std::uint32_t>(packed >> 32)};
    }
    friend bool operator==(const PortItemData&, const PortItemData&) = default;
};

}  // namespace zelk
