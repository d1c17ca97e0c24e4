// The pieces of the driver layer on their own: packets, records, the pinout table, link names.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "dep/serlib/stream/ZelStream.h"
#include "platform/driver/ByteQueue.h"
#include "platform/driver/DriverPacket.h"
#include "platform/driver/LoopPlan.h"
#include "platform/driver/LoopTask.h"
#include "platform/driver/Pinout.h"
#include "platform/driver/PortLinks.h"
#include "platform/driver/StreamRecords.h"
#include "platform/errors.h"

namespace platform::driver {
namespace {

// Appends and takes in turns, against a plain deque: the bytes come out in order, none twice,
// however the buffer's front space is reused. Every other step fills room in place and reads the
// front without a copy.
TEST(ByteQueue, TakesComeOutInAppendOrder) {
    struct Step {
        std::size_t append;
        std::size_t take;
    };
    const Step steps[] = {{0, 10},    {5, 3},       {100, 1}, {1, 200},   {4096, 4000},
                          {300, 50},  {10, 0},      {0, 400}, {7000, 10}, {1, 6000},
                          {0, 10000}, {3000, 2999}, {2, 1},   {0, 10000}};
    ByteQueue queue;
    std::deque<std::uint8_t> reference;
    std::uint8_t next = 0;
    bool inPlace = false;
    for (const Step& step : steps) {
        std::vector<std::uint8_t> data(step.append);
        for (std::uint8_t& byte : data) {
            byte = next++;
        }
        if (inPlace) {
            const std::span<std::uint8_t> room = queue.Extend(data.size());
            ASSERT_EQ(room.size(), data.size());
            std::copy(data.begin(), data.end(), room.begin());
        } else {
            queue.Append(data);
        }
        reference.insert(reference.end(), data.begin(), data.end());
        std::vector<std::uint8_t> out(step.take);
        std::size_t n = 0;
        if (inPlace) {
            const std::span<const std::uint8_t> front = queue.Front();
            n = std::min(step.take, front.size());
            std::copy_n(front.begin(), n, out.begin());
            queue.Drop(step.take);
        } else {
            n = queue.Take(out.data(), out.size());
        }
        ASSERT_EQ(n, std::min(step.take, reference.size()));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                               reference.begin()));
        reference.erase(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(queue.Size(), reference.size());
        inPlace = !inPlace;
    }
    EXPECT_TRUE(queue.Empty());
    queue.Append(std::vector<std::uint8_t>{1, 2});
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
}

// A pair's ends (COM 2k-1 and 2k) get a loop each while at most half the loops have a pair, and
// write on each other's; later pairs get one loop for both, the least busy; a slot's loops are
// free again once both its ends are gone, not before.
TEST(LoopPlan, PairsSpreadWhileLoopsAreToSpareThenShareOne) {
    using Loops = LoopPlan::Loops;
    LoopPlan plan(4);
    const Loops five = plan.Take("COM5");
    EXPECT_NE(five.own, five.write);
    EXPECT_EQ(plan.Take("COM6"), (Loops{five.write, five.own}));
    const Loops eight = plan.Take("COM8");  // the even end first
    EXPECT_NE(eight.own, eight.write);
    for (std::size_t loop : {eight.own, eight.write}) {
        EXPECT_NE(loop, five.own);
        EXPECT_NE(loop, five.write);
    }
    EXPECT_EQ(plan.Take("COM7"), (Loops{eight.write, eight.own}));

    // Every loop passes one direction on: the next pairs share a loop, each a different one.
    const Loops nine = plan.Take("COM9");
    EXPECT_EQ(nine.own, nine.write);
    EXPECT_EQ(plan.Take("COM10"), nine);
    const Loops eleven = plan.Take("COM11");
    EXPECT_EQ(eleven.own, eleven.write);
    EXPECT_NE(eleven.own, nine.own);

    // One end gone keeps the slot; both gone frees its loops for a pair that spreads again.
    plan.Release("COM5");
    EXPECT_EQ(plan.Take("COM5"), five);
    plan.Release("COM5");
    plan.Release("COM6");
    plan.Release("COM9");
    plan.Release("COM10");
    plan.Release("COM11");
    const Loops again = plan.Take("COM21");
    EXPECT_NE(again.own, again.write);
}

// A batch announced before its first plug is placed for all its pairs: more pairs than half the
// loops share from the first one on, evenly (each loop passes as many directions on); a batch
// that leaves loops to spare still spreads. Once the announcement ends, pairs are placed as they
// come again.
TEST(LoopPlan, AnAnnouncedBatchIsPlacedForAllItsPairs) {
    using Loops = LoopPlan::Loops;
    const auto batch = [](std::uint32_t first, std::uint32_t pairs) {
        std::vector<std::uint32_t> numbers;
        for (std::uint32_t number = first; number < first + 2 * pairs; ++number) {
            numbers.push_back(number);
        }
        return numbers;
    };
    const auto names = [](const std::vector<std::uint32_t>& numbers) {
        std::vector<std::string> names;
        for (const std::uint32_t number : numbers) {
            names.push_back("COM" + std::to_string(number));
        }
        return names;
    };
    LoopPlan plan(4);
    plan.Expect(batch(101, 8));
    const std::vector<std::string> eight = names(batch(101, 8));
    std::map<std::size_t, int> pairsOnLoop;
    for (std::size_t i = 0; i < eight.size(); i += 2) {
        const Loops odd = plan.Take(eight[i]);
        EXPECT_EQ(odd.own, odd.write) << eight[i];
        EXPECT_EQ(plan.Take(eight[i + 1]), odd) << eight[i + 1];
        ++pairsOnLoop[odd.own];
    }
    EXPECT_EQ(pairsOnLoop, (std::map<std::size_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
    plan.Expect({});
    for (const std::string& name : eight) {
        plan.Release(name);
    }

    plan.Expect(batch(5, 2));
    const std::vector<std::string> two = names(batch(5, 2));
    for (const std::string& name : two) {
        const Loops loops = plan.Take(name);
        EXPECT_NE(loops.own, loops.write) << name;
    }
    plan.Expect({});
    for (const std::string& name : two) {
        plan.Release(name);
    }

    // Announced and never plugged (refused by the engine), then withdrawn: no longer counted.
    plan.Expect(batch(201, 8));
    plan.Expect({});
    const Loops lone = plan.Take("COM1");
    EXPECT_NE(lone.own, lone.write);
}

TEST(LoopPlan, OneLoopServesEveryPort) {
    LoopPlan plan(1);
    for (const char* name : {"COM1", "COM2", "COM9", "COM65535"}) {
        EXPECT_EQ(plan.Take(name), (LoopPlan::Loops{0, 0})) << name;
    }
}

// A task runs what it was given after any number of moves, and what it holds is destroyed once,
// whether it was kept inside the task (a few pointers) or on the heap (a large capture).
TEST(LoopTask, RunsAfterMovesAndDestroysWhatItHoldsOnce) {
    const auto check = [](auto makeTask) {
        auto alive = std::make_shared<int>(0);
        int runs = 0;
        {
            LoopTask first = makeTask(alive, runs);
            EXPECT_EQ(alive.use_count(), 2);
            LoopTask second(std::move(first));
            EXPECT_FALSE(first);
            LoopTask third;
            third = std::move(second);
            ASSERT_TRUE(third);
            third();
            third();
            EXPECT_EQ(alive.use_count(), 2);
            third = LoopTask([&runs] { runs += 10; });
            EXPECT_EQ(alive.use_count(), 1);  // the replaced callable went
            third();
        }
        EXPECT_EQ(runs, 12);
        EXPECT_EQ(alive.use_count(), 1);
    };
    check(
        [](std::shared_ptr<int> alive, int& runs) { return LoopTask([alive, &runs] { ++runs; }); });
    check([](std::shared_ptr<int> alive, int& runs) {
        std::array<std::uint64_t, 32> large{};
        return LoopTask([alive, &runs, large] { runs += 1 + static_cast<int>(large[0]); });
    });
    check([](std::shared_ptr<int> alive, int& runs) {
        auto owned = std::make_unique<int>(1);  // move-only, as a posted buffer can be
        return LoopTask([alive, &runs, owned = std::move(owned)] { runs += *owned; });
    });
}

TEST(DriverPacket, ImageHasTheFieldsAtTheirOffsets) {
    DriverPacket packet{7, "COM5", PortDataType_Open, {0x78, 0x56, 0x34, 0x12}};
    std::vector<std::uint8_t> image(kPacketReadSize, 0xEE);
    ASSERT_EQ(EncodePacket(packet, image), 84u);
    EXPECT_EQ(image[0], 7);
    EXPECT_EQ(image[3], 0);
    const std::uint8_t name[] = {'C', 0, 'O', 0, 'M', 0, '5', 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(name), std::end(name), image.begin() + 4));
    EXPECT_EQ(image[4 + 67], 0);  // the rest of the name field is zero
    EXPECT_EQ(image[72], PortDataType_Open);
    EXPECT_EQ(image[76], 4);
    EXPECT_EQ(image[80], 0x78);
    EXPECT_EQ(image[83], 0x12);
    EXPECT_EQ(image[84], 0xEE);  // nothing past the data

    DriverPacket decoded;
    ASSERT_TRUE(DecodePacket(std::span<const std::uint8_t>(image.data(), 84), decoded));
    EXPECT_EQ(decoded.portIndex, 7u);
    EXPECT_EQ(decoded.portName, "COM5");
    EXPECT_EQ(decoded.type, PortDataType_Open);
    EXPECT_EQ(decoded.data, packet.data);
}

TEST(DriverPacket, LimitsAreKept) {
    std::vector<std::uint8_t> image(kPacketReadSize);
    DriverPacket full{1, std::string(40, 'N'), PortDataType_Data,
                      std::vector<std::uint8_t>(kPacketDataCapacity, 1)};
    ASSERT_EQ(EncodePacket(full, image), kPacketReadSize);
    DriverPacket decoded;
    ASSERT_TRUE(DecodePacket(image, decoded));
    EXPECT_EQ(decoded.portName, std::string(33, 'N'));  // 33 units and the terminating zero
    full.data.push_back(1);
    EXPECT_EQ(EncodePacket(full, image), 0u);
    EXPECT_EQ(EncodePacket(DriverPacket{}, std::span<std::uint8_t>(image.data(), 79)), 0u);

    // A length that claims more than was received, or than a packet holds, is refused.
    image[76] = 10;
    image[77] = 0;
    EXPECT_FALSE(DecodePacket(std::span<const std::uint8_t>(image.data(), 89), decoded));
    EXPECT_TRUE(DecodePacket(std::span<const std::uint8_t>(image.data(), 90), decoded));
    image[76] = 0x41;
    image[77] = 0x04;  // 1089
    EXPECT_FALSE(DecodePacket(image, decoded));
    EXPECT_FALSE(DecodePacket(std::span<const std::uint8_t>(image.data(), 79), decoded));
}

TEST(StreamRecords, RecordsReadBackThroughTheStreamCodec) {
    LineSettings settings;
    settings.baudRate = 115200;
    settings.rtsCts = true;
    settings.xonChar = 0x21;
    const std::vector<Record> records = {
        BaudRateRecord(115200),     LineControlRecord(LineControlByte(settings, false)),
        HandFlowRecord(settings),   SpecialCharsRecord(settings),
        PurgeRecord(kPurgeRxClear), ModemStatusRecord(0x30)};
    std::vector<std::uint8_t> stream;
    for (const Record& record : records) {
        stream.insert(stream.end(), record.begin(), record.end());
    }
    serlib::ZelStreamReader reader(stream);
    serlib::ZelRecord record;
    ASSERT_EQ(reader.Next(record), serlib::ZelReadResult::Record);
    EXPECT_EQ(record.kind, serlib::SerialBaudRate);
    EXPECT_EQ(record.value, 115200u);
    ASSERT_EQ(reader.Next(record), serlib::ZelReadResult::Record);
    EXPECT_EQ(record.value, 0x03u);  // 8N1
    ASSERT_EQ(reader.Next(record), serlib::ZelReadResult::Record);
    ASSERT_EQ(record.kind, serlib::SerialHandFlow);
    EXPECT_EQ(record.bytes[0], 0x01 | 0x08);  // DTR on, output waits for CTS
    EXPECT_EQ(record.bytes[4], 0x80);         // RTS input handshake
    ASSERT_EQ(reader.Next(record), serlib::ZelReadResult::Record);
    ASSERT_EQ(record.kind, serlib::SerialSpecialChars);
    EXPECT_EQ(record.bytes[4], 0x21);
    ASSERT_EQ(reader.Next(record), serlib::ZelReadResult::Record);
    EXPECT_EQ(record.kind, serlib::SerialPurge);
    EXPECT_EQ(record.value, kPurgeRxClear);
    ASSERT_EQ(reader.Next(record), serlib::ZelReadResult::Record);
    EXPECT_EQ(record.kind, serlib::SerialModemStatus);
    EXPECT_EQ(reader.Next(record), serlib::ZelReadResult::End);
}

TEST(StreamRecords, LineControlBytes) {
    struct Case {
        std::uint8_t dataBits;
        Parity parity;
        StopBits stop;
        bool breakOn;
        std::uint8_t expected;
    } cases[] = {
        {8, Parity::None, StopBits::One, false, 0x03},
        {7, Parity::Even, StopBits::One, false, 0x1A},
        {8, Parity::Odd, StopBits::Two, false, 0x0F},
        {5, Parity::None, StopBits::OneAndHalf, false, 0x04},
        {8, Parity::Space, StopBits::One, true, 0x7B},
        {6, Parity::Mark, StopBits::One, false, 0x29},
    };
    for (const Case& c : cases) {
        LineSettings settings;
        settings.dataBits = c.dataBits;
        settings.parity = c.parity;
        settings.stopBits = c.stop;
        EXPECT_EQ(LineControlByte(settings, c.breakOn), c.expected) << int(c.expected);
    }
}

TEST(StreamRecords, WrittenStreamsGiveTheirDataOrNothing) {
    std::string seen;
    const auto collect = [&](std::span<const std::uint8_t> data) {
        seen.append(data.begin(), data.end());
    };
    const std::vector<std::uint8_t> good = {0, 2, 0, 'h', 'i', 3, 0x80, 0x25, 0, 0, 0, 1, 0, '!'};
    EXPECT_TRUE(ReadWrittenStream(good, collect));
    EXPECT_EQ(seen, "hi!");

    seen.clear();
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0, 2, 0, 'h', 'i', 0, 5, 0, 'x'},  // runs past the end
        {0, 1, 0, 'h', 13},                 // unknown kind
        {3, 1, 2},                          // a baud rate cut short
    };
    for (const auto& stream : bad) {
        EXPECT_FALSE(ReadWrittenStream(stream, collect));
    }
    EXPECT_EQ(seen, "");
    EXPECT_TRUE(ReadWrittenStream({}, collect));
}

TEST(Pinout, TableOfLines) {
    struct Case {
        std::uint32_t pinout;
        bool dcd, ri, dtr, rts;
        std::uint8_t peer, own;
    } cases[] = {
        // full: both pairs cross
        {PinoutFull, true, false, true, true, kModemCts | kModemDsr | kModemDcd, 0},
        {PinoutFull, false, false, true, false, kModemDsr, 0},
        {PinoutFull, true, true, true, false, kModemDsr | kModemDcd | kModemRing, 0},
        {PinoutFull, true, true, false, true, kModemCts, 0},
        // partial RTS: RTS crosses, DTR comes back to this end
        {PinoutPartialRts, true, false, true, true, kModemCts, kModemDsr | kModemDcd},
        {PinoutPartialRts, false, true, true, false, 0, kModemDsr | kModemRing},
        // partial DTR: DTR crosses, RTS comes back
        {PinoutPartialDtr, true, false, true, true, kModemDsr | kModemDcd, kModemCts},
        {PinoutPartialDtr, false, false, false, true, 0, kModemCts},
        // loopback: everything comes back
        {PinoutLoopback, true, true, true, true, 0, kModemCts | kModemDsr | kModemDcd | kModemRing},
        {PinoutLoopback, false, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        const Wiring wiring{c.pinout, c.dcd, c.ri};
        EXPECT_EQ(wiring.PeerInputs(c.dtr, c.rts), c.peer)
            << c.pinout << c.dcd << c.ri << c.dtr << c.rts;
        EXPECT_EQ(wiring.OwnInputs(c.dtr, c.rts), c.own)
            << c.pinout << c.dcd << c.ri << c.dtr << c.rts;
    }
    EXPECT_TRUE(IsValidPinout(3));
    EXPECT_FALSE(IsValidPinout(4));
}

TEST(PortLinks, NamesAreCheckedBeforeUse) {
    struct Case {
        const char* name;
        const char* com;
        const char* link;
    } cases[] = {
        {"COM5", "COM5", "COM5"},
        {"com12", "COM12", "COM12"},
        {"COM65535", "COM65535", "COM65535"},
        {"COM5_ZELK_OVL", "", "COM5_ZELK_OVL"},
        {"cOm7_ZELK_OVL", "", "COM7_ZELK_OVL"},
        {"COM0", "", ""},
        {"COM05", "", ""},
        {"COM65536", "", ""},
        {"COM", "", ""},
        {"COM5/../x", "", ""},
        {"../COM5", "", ""},
        {"COM5 ", "", ""},
        {"COM5_zelk_ovl", "", ""},
        {"COM5_ZELK_OVL_ZELK_OVL", "", ""},
        {"LPT1", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CanonicalComName(c.name), c.com) << c.name;
        EXPECT_EQ(CanonicalLinkName(c.name), c.link) << c.name;
    }
    EXPECT_TRUE(IsAllowedLinkTarget("/dev/pts/3"));
    EXPECT_TRUE(IsAllowedLinkTarget("/dev/ttyS0"));
    for (const char* target : {"/etc/passwd", "/dev/../etc/passwd", "/dev/pts/./3", "/dev//pts",
                               "dev/pts/3", "/dev/", "/dev/pts/"}) {
        EXPECT_FALSE(IsAllowedLinkTarget(target)) << target;
    }
}

}  // namespace
}  // namespace platform::driver
