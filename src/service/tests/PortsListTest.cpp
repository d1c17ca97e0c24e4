// The stored pair list's image: what is loaded from any bytes, and what is written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/service/PortsList.h"

namespace {

using tandemix::protocol::QmZelkPair;

// Encodes the records one after another and leaves `stray` bytes of 0xAB behind them. Image({p56},
// 13) has 24 + 13 = 37 bytes: one whole record and the start of a second.
std::vector<std::uint8_t> Image(const std::vector<QmZelkPair>& records, std::size_t stray = 0) {
    std::vector<std::uint8_t> bytes(QmZelkPair::kSize * records.size() + stray, 0xAB);
    for (std::size_t i = 0; i < records.size(); ++i) {
        tandemix::protocol::Encode(records[i], bytes.data() + QmZelkPair::kSize * i);
    }
    return bytes;
}

// Every entry has its key in PortNo1, and a pair's two entries name each other with the same
// settings.
void ExpectConsistent(const ZelkConnectionMap& map) {
    for (const auto& [number, record] : map) {
        EXPECT_EQ(record.PortNo1, number);
        // A loopback has partner number 0 and a single entry, so there is nothing to compare it
        // with.
        if (record.PortNo2 == 0) {
            continue;
        }
        const auto partner = map.find(record.PortNo2);
        // Must be an ASSERT: it leaves this helper before the end iterator is dereferenced below.
        ASSERT_NE(partner, map.end()) << "partner of " << number;
        QmZelkPair back = partner->second;
        std::swap(back.PortNo1, back.PortNo2);
        EXPECT_EQ(back, record);
    }
}

// Builds the expected map: a pair gives two entries with the port numbers swapped and the settings
// unchanged, a loopback gives one. {6, 5, 1, 2, 0, 1} is stored under 6 as it is and under 5 as
// {5, 6, 1, 2, 0, 1}.
ZelkConnectionMap PairsOf(const std::vector<QmZelkPair>& records) {
    ZelkConnectionMap map;
    for (QmZelkPair record : records) {
        map[record.PortNo1] = record;
        if (record.PortNo2 != 0) {
            std::swap(record.PortNo1, record.PortNo2);
            map[record.PortNo1] = record;
        }
    }
    return map;
}

TEST(PortsList, WhatIsLoadedFromStoredBytes) {
    const QmZelkPair p56{5, 6, 0, 0, 1, 0};
    const QmZelkPair l9{9, 0, 0, 3, 1, 0};
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        ZelkConnectionMap expected;
        std::uint32_t stray;
        std::vector<std::uint32_t> droppedIndexes;
    };
    // The cases fix the rule for conflicts: a later record wins, and each earlier one that shares
    // a port with it is dropped whole. After 5-6 and then 6-7, port 5 has no entry at all. In the
    // last case 6-7 removes both 5-6 and 7-8, so the dropped indexes are 0 and 1.
    const std::vector<Case> cases = {
        {"empty", {}, {}, 0, {}},
        {"a pair and a loopback", Image({p56, l9}), PairsOf({p56, l9}), 0, {}},
        {"higher number first", Image({{6, 5, 1, 2, 0, 1}}), PairsOf({{6, 5, 1, 2, 0, 1}}), 0, {}},
        {"50 bytes", Image({p56, l9}, 2), PairsOf({p56, l9}), 2, {}},
        {"truncated in the second record", Image({p56}, 13), PairsOf({p56}), 13, {}},
        {"shorter than a record", Image({}, 4), {}, 4, {}},
        {"port number 0", Image({{0, 7, 0, 0, 0, 0}, l9}), PairsOf({l9}), 0, {0}},
        {"same port at both ends", Image({{7, 7, 0, 0, 0, 0}, l9}), PairsOf({l9}), 0, {0}},
        {"overlapping pairs",
         Image({p56, {6, 7, 1, 0, 0, 0}}),
         PairsOf({{6, 7, 1, 0, 0, 0}}),
         0,
         {0}},
        {"the same pair twice",
         Image({p56, {5, 6, 1, 1, 1, 1}}),
         PairsOf({{5, 6, 1, 1, 1, 1}}),
         0,
         {0}},
        {"the same pair reversed",
         Image({p56, {6, 5, 1, 0, 0, 0}}),
         PairsOf({{6, 5, 1, 0, 0, 0}}),
         0,
         {0}},
        {"a loopback, then a pair over it",
         Image({l9, {9, 10, 0, 0, 0, 0}}),
         PairsOf({{9, 10, 0, 0, 0, 0}}),
         0,
         {0}},
        {"a pair joining two pairs",
         Image({p56, {7, 8, 0, 0, 0, 0}, {6, 7, 0, 0, 0, 0}}),
         PairsOf({{6, 7, 0, 0, 0, 0}}),
         0,
         {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty case the size is 0 and data() may be null, so the parser has to accept
        // that too.
        const PortsListContent content = ParsePortsList(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(content.connections, c.expected);
        ExpectConsistent(content.connections);
        EXPECT_EQ(content.strayBytes, c.stray);
        EXPECT_EQ(content.wholeRecords, c.bytes.size() / 24);
        std::vector<std::uint32_t> dropped;
        for (const auto& record : content.dropped) {
            dropped.push_back(record.index);
        }
        EXPECT_EQ(dropped, c.droppedIndexes);
        // Each whole record is either loaded or dropped. The last case has 3 whole records, 2 of
        // them dropped, which leaves 1 loaded.
        EXPECT_EQ(content.loadedRecords + content.dropped.size(), content.wholeRecords);
        // Either kind of loss counts as damage: bytes left over at the end or a dropped record.
        EXPECT_EQ(content.Damaged(), c.stray != 0 || !c.droppedIndexes.empty());
    }
}

TEST(PortsList, WrittenOncePerPairInAscendingOrder) {
    const QmZelkPair p56{5, 6, 0, 0, 1, 0};
    const QmZelkPair l9{9, 0, 0, 3, 1, 0};
    EXPECT_EQ(BuildPortsList(PairsOf({p56, l9})), Image({p56, l9}));
    // The pair is given as 6-5 and after the loopback, but is written as 5-6 and before it. Only
    // the port numbers change places; the settings 1, 2, 1, 0 stay as they are.
    EXPECT_EQ(BuildPortsList(PairsOf({l9, {6, 5, 1, 2, 1, 0}})), Image({{5, 6, 1, 2, 1, 0}, l9}));
    EXPECT_TRUE(BuildPortsList({}).empty());
    // An image already in written form comes back byte for byte after loading and building.
    const std::vector<std::uint8_t> stored = Image({p56, {7, 12, 1, 1, 0, 0}, l9});
    const PortsListContent content = ParsePortsList(stored.data(), stored.size());
    EXPECT_EQ(BuildPortsList(content.connections), Image({p56, {7, 12, 1, 1, 0, 0}, l9}));
}

}  // namespace
