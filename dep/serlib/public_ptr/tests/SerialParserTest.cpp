// The stream parser: each record reaches the matching receiver of the target, the change filter
// drops repeated baud rates and modem controls of a port, refusals are logged, and no record is
// read past the end of the stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/testing/RecordingSerialPort.h"
#include "dep/serlib/public_ptr/tests/NodeTestSupport.h"
#include "dep/serlib/public_ptr/tests/ProbeNode.h"
#include "platform/text.h"

namespace tandemix::testing {
namespace {

using serlib::ZelRecord;
using Bytes = std::vector<std::uint8_t>;

// The three blocks have different lengths, 16, 17 and 6 bytes, and hold differing values, so bytes
// that are cut short or misplaced do not compare equal.
const serlib::HandFlowBytes kHandFlow = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
const serlib::TimeoutsBytes kTimeouts = {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9};
const serlib::SpecialCharsBytes kSpecialChars = {0x00, 0x1A, 0x7E, 0x11, 0x13, 0x0D};
const Bytes kData = {'d', 'a', 't', 'a'};

// A parsing node whose next is the receiving port, and a sending port outside the ring.
class SerialParserTest : public ::testing::Test {
protected:
    // Makes the receiver the parser's next node, which is where records go when a parse names no
    // target.
    SerialParserTest() {
        parser->Attach(receiver);
        logger->Clear();  // the ports' construction lines
    }
    // Undoes the link while both nodes still exist. If a test has already detached it, Detach just
    // answers 0.
    ~SerialParserTest() override { parser->Detach(receiver); }

    // Passes no explicit target, so the records go to the parser's next node.
    std::uint32_t Parse(const Bytes& stream, SerialObjectPtr from) {
        return parser->SendZELDataAfterParsing(std::move(from), stream.data(),
                                               static_cast<std::uint32_t>(stream.size()), nullptr);
    }
    // The usual sender is a port, so the change filter and the settings cache take part.
    std::uint32_t Parse(const Bytes& stream) { return Parse(stream, sender); }

    // Builds the prefix of a parser log line. The number is part of the compared text, so these
    // tests fail when a message in the parser carries another one.
    std::string Where(int line) {
        return "CSerialObject_Ptr::SendZELDataAfterParsing: (" + std::to_string(line) +
               "): " + parser->GetDescription() + ": ";
    }
    // A null pointer is accepted for either end; the test without a target uses it for lpTo.
    std::string Pointers(const void* from, const void* to) {
        return "[lpFrom: 0x" + platform::PointerText(from) + " -> lpTo: 0x" +
               platform::PointerText(to) + "]";
    }

    // Declared first because the initialisers below pass it on, and members are initialised in
    // declaration order.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ProbeNode> parser = std::make_shared<ProbeNode>(logger);
    std::shared_ptr<RecordingSerialPort> receiver =
        std::make_shared<RecordingSerialPort>(6, logger);
    std::shared_ptr<RecordingSerialPort> sender = std::make_shared<RecordingSerialPort>(5, logger);
};

// One expected delivery: the record to send, and what the receiver should have noted when it
// arrives.
struct Delivery {
    const char* op;
    ZelRecord record;
    // False for the two write kinds, whose receivers are called with a null sender.
    bool withSender;
    // The byte or word that the record carries, the byte count for serial data, and 0 for the
    // block kinds, which are compared through bytes.
    std::uint32_t value;
    Bytes bytes;
};

// The shared table of record kinds. It drives the delivery test, the split test and the truncation
// test, so a row added here is covered by all three. The split test also relies on the order,
// since it lays the rows out as one stream.
std::vector<Delivery> EveryKind() {
    return {
        {"OnSerialData", ZelRecord::Data(kData), true, 4, kData},
        {"OnLineStatus", ZelRecord::Byte(serlib::SerialLineStatus, 0x10), true, 0x10, {}},
        {"OnModemStatus", ZelRecord::Byte(serlib::SerialModemStatus, 0x30), true, 0x30, {}},
        {"OnBaudRate", ZelRecord::Word(serlib::SerialBaudRate, 115200), true, 115200, {}},
        {"OnHandFlow", ZelRecord::HandFlow(kHandFlow), true, 0,
         Bytes(kHandFlow.begin(), kHandFlow.end())},
        {"OnPurge", ZelRecord::Byte(serlib::SerialPurge, 0x0F), true, 0x0F, {}},
        {"OnLineControl", ZelRecord::Byte(serlib::SerialLineControl, 0x1B), true, 0x1B, {}},
        {"OnModemControl", ZelRecord::Byte(serlib::SerialModemControl, 0x03), true, 0x03, {}},
        {"OnTimeouts", ZelRecord::Timeouts(kTimeouts), true, 0,
         Bytes(kTimeouts.begin(), kTimeouts.end())},
        {"OnSpecialChars", ZelRecord::SpecialChars(kSpecialChars), true, 0,
         Bytes(kSpecialChars.begin(), kSpecialChars.end())},
        {"OnEscape", ZelRecord::Byte(serlib::SerialEscape, 0x07), true, 0x07, {}},
        {"OnWriteLength", ZelRecord::Word(serlib::SerialWriteLength, 4096), false, 4096, {}},
        {"OnWriteUnexpectedEnd", ZelRecord::WriteUnexpectedEnd(), false, 0, {}},
    };
}

TEST_F(SerialParserTest, EveryKindReachesItsReceiverWithTheSender) {
    for (const auto& kind : EveryKind()) {
        receiver->ClearCalls();
        // Forgets what earlier rows stored, so the filter cannot drop a baud rate or modem control
        // as a repeat.
        sender->ClearSettingsCache();
        EXPECT_EQ(Parse(Stream({kind.record})), 1u) << kind.op;
        // Asking by name leaves out the extra setting calls that a line control record causes on
        // the receiver.
        const auto calls = receiver->CallsOf(kind.op);
        ASSERT_EQ(calls.size(), 1u) << kind.op;
        EXPECT_EQ(calls[0].from, kind.withSender ? sender.get() : nullptr) << kind.op;
        EXPECT_EQ(calls[0].value, kind.value) << kind.op;
        EXPECT_EQ(calls[0].bytes, kind.bytes) << kind.op;
    }
    EXPECT_EQ(parser->notifiedOpened + parser->serialData, 0);  // nothing reached the parser
    EXPECT_FALSE(logger->Contains("Failed"));
}

TEST_F(SerialParserTest, AnEmptySenderMakesTheParsingNodeTheSender) {
    // With no sender given, the parser passes itself, so the receiver can still tell where the
    // record came from.
    Parse(Stream({ZelRecord::Byte(serlib::SerialPurge, 1)}), nullptr);
    const auto calls = receiver->CallsOf("OnPurge");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].from, parser.get());
}

TEST_F(SerialParserTest, AnExplicitTargetIsUsedInsteadOfTheNextNode) {
    auto other = std::make_shared<RecordingSerialPort>(9, logger);
    // An escape record is two bytes, the kind and its value, which is the length passed below.
    const Bytes stream = Stream({ZelRecord::Byte(serlib::SerialEscape, 2)});
    EXPECT_EQ(parser->SendZELDataAfterParsing(sender, stream.data(), 2, other), 1u);
    EXPECT_EQ(other->CallsOf("OnEscape").size(), 1u);
    EXPECT_TRUE(receiver->Calls().empty());
}

TEST_F(SerialParserTest, NullOrEmptyStreamsAnswerZeroSilently) {
    // A valid kind byte, so in the second call only the zero length can be the reason for the
    // answer 0.
    const std::uint8_t byte = serlib::SerialPurge;
    // The length claims five bytes, but the null pointer must be noticed before any is read.
    EXPECT_EQ(parser->SendZELDataAfterParsing(sender, nullptr, 5, nullptr), 0u);
    EXPECT_EQ(parser->SendZELDataAfterParsing(sender, &byte, 0, nullptr), 0u);
    EXPECT_TRUE(receiver->Calls().empty());
    EXPECT_TRUE(logger->Entries().empty());
}

TEST_F(SerialParserTest, EmptySerialDataStillCountsAsActivity) {
    // The kind followed by a count of 0. The receiver is still called once, with no bytes.
    EXPECT_EQ(Parse({serlib::SerialData, 0, 0}), 1u);
    const auto calls = receiver->CallsOf("OnSerialData");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, 0u);
    EXPECT_EQ(parser->GetCachedSettings().baudRatePresent, 0u);
}

TEST_F(SerialParserTest, RepeatedBaudRateIsDroppedUntilThePeerCloses) {
    // Traced through the filter: 9600 finds an empty cache and passes, the second 9600 equals the
    // cached rate and is dropped, 19200 differs and passes. Two calls remain.
    const Bytes twice = Stream({ZelRecord::Word(serlib::SerialBaudRate, 9600),
                                ZelRecord::Word(serlib::SerialBaudRate, 9600),
                                ZelRecord::Word(serlib::SerialBaudRate, 19200)});
    Parse(twice);
    auto calls = receiver->CallsOf("OnBaudRate");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].value, 9600u);
    EXPECT_EQ(calls[1].value, 19200u);

    // The cache belongs to the sender and outlives a parse, so a rate repeated in a later stream
    // is dropped as well.
    receiver->ClearCalls();
    Parse(Stream({ZelRecord::Word(serlib::SerialBaudRate, 19200)}));  // still cached
    EXPECT_TRUE(receiver->CallsOf("OnBaudRate").empty());

    sender->OnPeerClosed(receiver);  // the sender's peer closed: its cache is empty again
    Parse(Stream({ZelRecord::Word(serlib::SerialBaudRate, 19200)}));
    EXPECT_EQ(receiver->CallsOf("OnBaudRate").size(), 1u);
    EXPECT_FALSE(logger->Contains("Failed"));
}

TEST_F(SerialParserTest, RepeatedModemControlIsDroppedAndChangesAreTraced) {
    // 3 is new and passes, the second 3 is dropped, 1 is a change and passes.
    Parse(Stream({ZelRecord::Byte(serlib::SerialModemControl, 3),
                  ZelRecord::Byte(serlib::SerialModemControl, 3),
                  ZelRecord::Byte(serlib::SerialModemControl, 1)}));
    const auto calls = receiver->CallsOf("OnModemControl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].value, 3u);
    EXPECT_EQ(calls[1].value, 1u);
    std::vector<std::string> traces;
    for (const auto& entry : logger->Entries()) {
        // Other parser traces share the log, so only the change lines are picked out.
        if (entry.text.find("MC: ") != std::string::npos) {
            EXPECT_EQ(entry.level, IQmLogger::kTrace);
            traces.push_back(entry.text);
        }
    }
    // Two lines for three records, as the dropped repeat writes none. An empty cache is shown as
    // 0x0.
    const std::vector<std::string> expected = {Where(441) + "MC: 0x0 -> 0x3",
                                               Where(441) + "MC: 0x3 -> 0x1"};
    EXPECT_EQ(traces, expected);
}

TEST_F(SerialParserTest, OtherSettingsAreForwardedEveryTimeAndRemembered) {
    // Each record comes twice with the same contents. The filter covers only baud rate and modem
    // control, so both copies must arrive.
    const Bytes stream =
        Stream({ZelRecord::HandFlow(kHandFlow), ZelRecord::HandFlow(kHandFlow),
                ZelRecord::Timeouts(kTimeouts), ZelRecord::Timeouts(kTimeouts),
                ZelRecord::SpecialChars(kSpecialChars), ZelRecord::SpecialChars(kSpecialChars),
                ZelRecord::Byte(serlib::SerialLineControl, 0x83),
                ZelRecord::Byte(serlib::SerialLineControl, 0x83)});
    Parse(stream);
    for (const char* op : {"OnHandFlow", "OnTimeouts", "OnSpecialChars", "OnLineControl"}) {
        EXPECT_EQ(receiver->CallsOf(op).size(), 2u) << op;
    }
    // Read from the sender, not the receiver: the cache holds what a port has sent. 0x83 is 1000
    // 0011, and without bit 7 it is stored as 0x03.
    const SerialSettings cached = sender->GetCachedSettings();
    EXPECT_EQ(cached.handFlowPresent, 1u);
    EXPECT_EQ(cached.handFlow, kHandFlow);
    EXPECT_EQ(cached.timeoutsPresent, 1u);
    EXPECT_EQ(cached.timeouts, kTimeouts);
    EXPECT_EQ(cached.specialCharsPresent, 1u);
    EXPECT_EQ(cached.specialChars, kSpecialChars);
    EXPECT_EQ(cached.lineControlPresent, 1u);
    EXPECT_EQ(cached.lineControl, 0x03);  // bit 7 is not kept
}

TEST_F(SerialParserTest, ASenderThatIsNotAPortIsNeitherFilteredNorRemembered) {
    // A plain node has no port cache to compare with, so repeats cannot be recognised and all four
    // records pass.
    auto plain = std::make_shared<ProbeNode>(logger);
    Parse(Stream({ZelRecord::Word(serlib::SerialBaudRate, 9600),
                  ZelRecord::Word(serlib::SerialBaudRate, 9600),
                  ZelRecord::Byte(serlib::SerialModemControl, 1),
                  ZelRecord::Byte(serlib::SerialModemControl, 1)}),
          plain);
    EXPECT_EQ(receiver->CallsOf("OnBaudRate").size(), 2u);
    EXPECT_EQ(receiver->CallsOf("OnModemControl").size(), 2u);
    EXPECT_EQ(plain->GetCachedSettings().baudRatePresent, 0u);
    // The parser does not step in with a cache of its own.
    EXPECT_EQ(parser->GetCachedSettings().baudRatePresent, 0u);
}

TEST_F(SerialParserTest, ARefusedRecordIsLoggedDroppedAndNotRemembered) {
    // The receiver still notes a call that it refuses, which is why the baud rate is counted twice
    // below: once refused, once accepted.
    receiver->Refuse("OnBaudRate");
    receiver->Refuse("OnSerialData");
    Parse(Stream({ZelRecord::Word(serlib::SerialBaudRate, 9600), ZelRecord::Data(kData)}));
    receiver->AcceptAll();
    // Had the refused 9600 been cached, this one would be dropped as a repeat and the port would
    // never get its rate.
    Parse(Stream({ZelRecord::Word(serlib::SerialBaudRate, 9600)}));  // offered again
    EXPECT_EQ(receiver->CallsOf("OnBaudRate").size(), 2u);

    // The two refusals differ in weight: a setting is logged as a trace, lost data as an error
    // together with its byte count.
    const std::string baud = Where(489) + "Failed to send SerialBaudRate to next obj " +
                             Pointers(sender.get(), receiver.get()) + ".";
    const std::string data = Where(358) + "Failed to send SerialData to next obj [lpFrom: 0x" +
                             platform::PointerText(sender.get()) + " -> lpTo: 0x" +
                             platform::PointerText(receiver.get()) + ", cnt:4].";
    int found = 0;
    for (const auto& entry : logger->Entries()) {
        if (entry.text == baud) {
            EXPECT_EQ(entry.level, IQmLogger::kTrace);
            ++found;
        }
        if (entry.text == data) {
            EXPECT_EQ(entry.level, IQmLogger::kError);
            ++found;
        }
    }
    // One line for each refused record; the accepted second offer adds none.
    EXPECT_EQ(found, 2);
}

TEST_F(SerialParserTest, EveryRefusalHasItsOwnText) {
    // One refusal: the receiver to block, a record that reaches it, and the number and kind name
    // expected in the log line.
    struct Refusal {
        const char* op;
        ZelRecord record;
        int line;
        const char* name;
    };
    // Baud rate and serial data are left out because the test above covers them.
    const Refusal refusals[] = {
        {"OnLineStatus", ZelRecord::Byte(serlib::SerialLineStatus, 1), 423, "SerialLineStatus"},
        {"OnModemStatus", ZelRecord::Byte(serlib::SerialModemStatus, 1), 466, "SerialModemStatus"},
        {"OnHandFlow", ZelRecord::HandFlow(kHandFlow), 508, "SerialHandFlow"},
        {"OnPurge", ZelRecord::Byte(serlib::SerialPurge, 1), 524, "SerialPurge"},
        {"OnLineControl", ZelRecord::Byte(serlib::SerialLineControl, 3), 403, "SerialLineControl"},
        {"OnModemControl", ZelRecord::Byte(serlib::SerialModemControl, 1), 448,
         "SerialModemControl"},
        {"OnTimeouts", ZelRecord::Timeouts(kTimeouts), 539, "SerialTimeouts"},
        {"OnSpecialChars", ZelRecord::SpecialChars(kSpecialChars), 558, "SerialSpecialChars"},
        {"OnEscape", ZelRecord::Byte(serlib::SerialEscape, 1), 576, "SerialEscape"},
    };
    for (const auto& refusal : refusals) {
        // Without this, a line from an earlier round could satisfy the check.
        logger->Clear();
        receiver->Refuse(refusal.op);
        Parse(Stream({refusal.record}));
        // Lifts the refusal, so each round blocks a single receiver.
        receiver->AcceptAll();
        EXPECT_TRUE(logger->Contains(Where(refusal.line) + "Failed to send " + refusal.name +
                                     " to next obj " + Pointers(sender.get(), receiver.get()) +
                                     "."))
            << refusal.op;
    }
    // None of them was remembered.
    const SerialSettings cached = sender->GetCachedSettings();
    // A sum of 0 means that none of the five present flags is set.
    EXPECT_EQ(cached.handFlowPresent + cached.lineControlPresent + cached.modemControlPresent +
                  cached.timeoutsPresent + cached.specialCharsPresent,
              0u);
}

TEST_F(SerialParserTest, WithoutATargetRecordsAreRefusedAndWritesSkipped) {
    // With no next node and no explicit target, the records have nowhere to go.
    parser->Detach(receiver);
    Parse(Stream({ZelRecord::Byte(serlib::SerialPurge, 1),
                  ZelRecord::Word(serlib::SerialWriteLength, 3), ZelRecord::WriteUnexpectedEnd(),
                  ZelRecord::Data(kData)}));
    // The missing target appears in the log line as a null lpTo.
    EXPECT_TRUE(logger->Contains(Where(524) + "Failed to send SerialPurge to next obj " +
                                 Pointers(sender.get(), nullptr) + "."));
    EXPECT_TRUE(logger->Contains("Failed to send SerialData"));
    // The parser does not fall back to delivering the data to itself.
    EXPECT_EQ(parser->serialData, 0);
    // Restores the link that the fixture's destructor detaches.
    parser->Attach(receiver);
}

TEST_F(SerialParserTest, AnUnknownKindIsLoggedAndTheNextByteReadAsAKind) {
    // Read in order: purge 1 is delivered, 13 is unknown and only that byte is skipped, escape 5
    // is delivered, 0xFF is unknown and ends the stream. That makes two errors, yet the answer
    // stays 1.
    const Bytes stream = {serlib::SerialPurge, 1, 13, serlib::SerialEscape, 5, 0xFF};
    EXPECT_EQ(Parse(stream), 1u);
    EXPECT_EQ(receiver->CallsOf("OnPurge").size(), 1u);
    EXPECT_EQ(receiver->CallsOf("OnEscape").size(), 1u);
    int unknown = 0;
    for (const auto& entry : logger->Entries()) {
        if (entry.text == Where(582) + "Data type not exist") {
            EXPECT_EQ(entry.level, IQmLogger::kError);
            ++unknown;
        }
    }
    EXPECT_EQ(unknown, 2);
    // The header trace is written for known and unknown kinds alike.
    EXPECT_TRUE(logger->Contains(Where(334) + "ZEL data header type: <13> - Unknown ZelDataType"));
    EXPECT_TRUE(logger->Contains(Where(334) + "ZEL data header type: <10> - SerialEscape"));
}

TEST_F(SerialParserTest, TracesAreLeftOutWhenTheLoggerDropsThem) {
    // At the debug level the logger drops traces, and both the header line and a refused purge are
    // traces, so nothing is left.
    logger->SetLevel(IQmLogger::kDebug);
    receiver->Refuse("OnPurge");
    Parse(Stream({ZelRecord::Byte(serlib::SerialPurge, 1)}));
    EXPECT_TRUE(logger->Entries().empty());
}

// A stream with one record of every kind and the offsets where its records begin.
struct Sample {
    Bytes stream;
    // Ascending, beginning with 0, one entry per record.
    std::vector<std::size_t> starts;
};

Sample EveryKindStream() {
    Sample sample;
    for (const auto& kind : EveryKind()) {
        // Taken before the append, when the stream's size is still the offset of the coming
        // record.
        sample.starts.push_back(sample.stream.size());
        serlib::AppendRecord(sample.stream, kind.record);
    }
    return sample;
}

// What a receiver saw, without the senders.
std::vector<std::pair<std::string, std::uint32_t>> Seen(const RecordingSerialPort& port) {
    // The sender has to be left out because the split test uses new ports for each cut, so
    // pointers could not match the reference run.
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const auto& call : port.Calls()) {
        seen.emplace_back(call.op, call.value);
    }
    return seen;
}

TEST_F(SerialParserTest, AStreamSplitAtEveryByteDeliversOnlyWholeRecords) {
    const Sample sample = EveryKindStream();
    // The reference run: what the receiver notes when the whole stream arrives at once.
    Parse(sample.stream);
    const auto whole = Seen(*receiver);

    // Runs from 1 to size - 1 so that neither part is empty, as an empty stream answers 0.
    for (std::size_t cut = 1; cut < sample.stream.size(); ++cut) {
        // New ports for each cut, since a sender that had already sent the baud rate would have it
        // filtered out.
        auto target = std::make_shared<RecordingSerialPort>(8, logger);
        auto from = std::make_shared<RecordingSerialPort>(7, logger);
        // Exactly sized copies: the address sanitizer catches any read past the cut.
        const Bytes head(sample.stream.begin(), sample.stream.begin() + cut);
        const Bytes tail(sample.stream.begin() + cut, sample.stream.end());
        // A cut that equals a start offset falls between two records, so the head ends with a
        // whole one.
        const bool onBoundary =
            std::find(sample.starts.begin(), sample.starts.end(), cut) != sample.starts.end();
        logger->Clear();
        // The answer is 0 as soon as the last record is incomplete, even though the records before
        // it were delivered.
        EXPECT_EQ(parser->SendZELDataAfterParsing(from, head.data(),
                                                  static_cast<std::uint32_t>(head.size()), target),
                  onBoundary ? 1u : 0u)
            << "cut " << cut;
        // Counts the starts at or before the cut, less the record that begins there or is cut. The
        // first records take 7 and 2 bytes, so starts are 0, 7, 9: cut 6 gives 1 - 1 = 0 whole
        // records, cuts 7 and 8 give 2 - 1 = 1.
        const std::size_t records =
            std::upper_bound(sample.starts.begin(), sample.starts.end(), cut) -
            sample.starts.begin() - 1;
        const auto seen = Seen(*target);
        // Only the records wholly inside the head arrived, exactly as from the whole stream.
        const std::size_t calls = std::count_if(seen.begin(), seen.end(), [](const auto& call) {
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix.
            return call.first.rfind("Set", 0) != 0;  // line control adds its four settings
        });
        EXPECT_EQ(calls, records) << "cut " << cut;
        // Compares against just as many entries from the front of the reference, so order and
        // values must agree, not only the count.
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), whole.begin())) << "cut " << cut;
        EXPECT_EQ(logger->Contains("runs past the end of the stream"), !onBoundary) << cut;
        if (onBoundary) {
            // The rest, parsed on its own, completes the stream.
            parser->SendZELDataAfterParsing(from, tail.data(),
                                            static_cast<std::uint32_t>(tail.size()), target);
            // The sender is the same for both parts, but each kind occurs once in the stream, so
            // the filter drops nothing from the tail.
            EXPECT_EQ(Seen(*target), whole) << "cut " << cut;
        }
    }
}

TEST_F(SerialParserTest, ATruncatedRecordIsRejectedAfterTheWholeOnesBeforeIt) {
    for (const auto& kind : EveryKind()) {
        // A whole purge record goes first. It takes two bytes, which is why the log line below
        // names offset 2.
        Bytes stream = Stream({ZelRecord::Byte(serlib::SerialPurge, 9)});
        Bytes record;
        serlib::AppendRecord(record, kind.record);
        // Every proper prefix of the record is tried. A record of one byte would have none and
        // give no round.
        for (std::size_t keep = 1; keep < record.size(); ++keep) {
            receiver->ClearCalls();
            logger->Clear();
            Bytes cut = stream;
            cut.insert(cut.end(), record.begin(), record.begin() + keep);
            EXPECT_EQ(Parse(cut), 0u) << kind.op << " " << keep;
            EXPECT_EQ(receiver->CallsOf("OnPurge").size(), 1u);
            // In the purge row the whole record in front counts under the same name, so one call
            // is expected there instead of none.
            const std::size_t expected = std::string(kind.op) == "OnPurge" ? 1 : 0;
            EXPECT_EQ(receiver->CallsOf(kind.op).size(), expected) << kind.op << " " << keep;
            EXPECT_TRUE(logger->Contains(Where(590) + serlib::ZelDataTypeName(kind.record.kind) +
                                         " record at offset 2 runs past the end of the stream (" +
                                         std::to_string(cut.size()) + " bytes); dropped."))
                << kind.op << " " << keep;
        }
    }
    // A count far beyond the stream.
    EXPECT_EQ(Parse({serlib::SerialData, 0xFF, 0xFF, 'x'}), 0u);
}

}  // namespace
}  // namespace tandemix::testing
