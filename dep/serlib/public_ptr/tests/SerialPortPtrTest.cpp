/*
 * Tests the port node: how its number is settled from a number and a name, what its life cycle
 * logs, and how it keeps settings. Two stores are separate: fixed settings, which are checked when
 * set and report error 87, and the cache, where each value has a present flag that a peer's close
 * clears. Ports are built as RecordingSerialPort, which notes the calls it receives. Several tests
 * change one port step by step, so each check depends on the calls before it.
 */
#include "dep/serlib/public_ptr/SerialPortPtr.h"

#include <gtest/gtest.h>

#include "common/testing/RecordingLogger.h"
#include "dep/serlib/public_ptr/testing/RecordingSerialPort.h"
#include "dep/serlib/public_ptr/tests/NodeTestSupport.h"
#include "platform/text.h"

namespace tandemix::testing {
namespace {

class SerialPortPtrTest : public ::testing::Test {
protected:
    // Leaving out the name passes null, which the port treats like an empty name.
    std::shared_ptr<RecordingSerialPort> Port(std::uint32_t number, const char* name = nullptr) {
        return std::make_shared<RecordingSerialPort>(number, logger, name);
    }
    // Level and text must match in the same entry; the logger's own Contains looks at the text
    // alone.
    bool Logged(std::uint32_t level, const std::string& text) {
        for (const auto& entry : logger->Entries()) {
            if (entry.level == level && entry.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_F(SerialPortPtrTest, ThePortNumberComesFromTheNumberOrTheName) {
    struct Case {
        std::uint32_t number;
        const char* name;
        std::uint32_t expected;
        const char* log;  // a fragment of the line that says which number was taken, or null
    };
    // A usable number in the name wins over a different one passed in. With a suffix, the first
    // number fills the upper 16 bits: COM5-0004 gives 5 * 65536 + 4 = 327684, or 0x50004. COM5
    // alone, or with suffix 0000, agrees with the upper half of 0x50003, so the passed number
    // stays and nothing is logged.
    const Case cases[] = {
        {5, nullptr, 5, nullptr},
        {5, "", 5, nullptr},
        {5, "COM5", 5, nullptr},
        {5, "COM7", 7,
         "Port number (5) and port number from name (7) are different. Use port number: 7."},
        {0, "COM7", 7, "Use port number from name: COM7 -> 7."},
        {0x50003, "COM5-0004", 0x50004, "Use port number: 327684."},
        {0x50003, "COM5", 0x50003, nullptr},
        {0x50003, "COM5-0000", 0x50003, nullptr},
        {5, "COM0", 5, nullptr},  // no usable number in the name
        {5, "serial", 5, nullptr},
    };
    for (const auto& c : cases) {
        logger->Clear();
        auto port = Port(c.number, c.name);
        EXPECT_EQ(port->GetPortNumber(), c.expected) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(logger->Contains(c.log)) << c.name;
        } else {
            EXPECT_FALSE(logger->Contains("Use port number")) << (c.name ? c.name : "null");
        }
    }
    logger->Clear();
    // The port is destroyed at the end of the statement, but its lines remain in the logger.
    // Replacing a given number is a warning, filling in a missing one only a debug line.
    Port(5, "COM7");
    EXPECT_TRUE(Logged(IQmLogger::kWarning, "CSerialPort_Ptr::CSerialPort_Ptr: (99)"));
    Port(0, "COM7");
    EXPECT_TRUE(Logged(IQmLogger::kDebug, "CSerialPort_Ptr::CSerialPort_Ptr: (106)"));
}

TEST_F(SerialPortPtrTest, ANameWithoutANumberGetsTheNextSyntheticNumber) {
    // Synthetic numbers count down inside the top 65536 values. 0xFFFFFFFF is excluded because it
    // stands for no number, as 0 does. The first port is already gone when the second is made, yet
    // its number is not used again.
    const std::uint32_t first = Port(0, "serial")->GetPortNumber();
    const std::uint32_t second = Port(0xFFFFFFFFu, "serial")->GetPortNumber();
    EXPECT_GE(first, 0xFFFF0000u);
    EXPECT_LE(first, 0xFFFFFFFEu);
    EXPECT_EQ(second, first - 1);
}

TEST_F(SerialPortPtrTest, NoUsableNumberAndNoNameIsAnError) {
    // Both values count as no number, and without a name there is nothing to derive one from, so
    // construction throws.
    for (const std::uint32_t number : {0u, 0xFFFFFFFFu}) {
        // The error is whatever the thread's last error held.
        ExpectOkvError([&] { Port(number); }, kAnyError, "SerialPort", 92);
        ExpectOkvError([&] { Port(number, ""); }, kAnyError, "SerialPort", 92);
    }
}

TEST_F(SerialPortPtrTest, ConstructionAndDestructionAreLogged) {
    auto port = Port(5, "COM5");
    // The cast takes the address of the base part, which is what the port logs; the address of the
    // derived object need not be the same.
    EXPECT_TRUE(Logged(IQmLogger::kDebug,
                       "CSerialPort_Ptr::CSerialPort_Ptr: (57): [object: 0x" +
                           platform::PointerText(static_cast<CSerialPort_Ptr*>(port.get())) +
                           ", port: 5]: Create port: PortNo: 5, PortName: \"COM5\"..."));
    Port(6);
    EXPECT_TRUE(logger->Contains("Create port: PortNo: 6, PortName: \"<empty>\"..."));
    EXPECT_EQ(port->GetDescription(),
              "[object: 0x" + platform::PointerText(static_cast<CSerialPort_Ptr*>(port.get())) +
                  ", port: 5]");
    // Drops the construction lines, so the checks below see only what Start and Stop write.
    logger->Clear();
    EXPECT_EQ(port->Start(), 1u);
    EXPECT_EQ(port->IsStarted(), 1u);
    EXPECT_TRUE(Logged(IQmLogger::kTrace, "CSerialPort_Ptr::Start: (272)"));
    EXPECT_TRUE(logger->Contains("Port: 5. End."));
    EXPECT_EQ(port->Stop(), 1u);
    EXPECT_EQ(port->IsStarted(), 1u);  // Stop only logs
    EXPECT_TRUE(Logged(IQmLogger::kTrace, "CSerialPort_Ptr::Stop: (279)"));
    logger->Clear();
    // This is the only owner, so the destructor runs here. The fixture keeps the logger alive to
    // be read afterwards.
    port.reset();
    EXPECT_TRUE(Logged(IQmLogger::kDebug, "CSerialPort_Ptr::~CSerialPort_Ptr: (120)"));
    EXPECT_TRUE(logger->Contains("Port: 5. Wait while all threads stopping..."));
    EXPECT_TRUE(Logged(IQmLogger::kTrace, "CSerialPort_Ptr::~CSerialPort_Ptr: (123)"));
    EXPECT_TRUE(logger->Contains("Port: 5. End of destructor."));
}

TEST_F(SerialPortPtrTest, FixedSettingsAreCheckedAndStored) {
    auto port = Port(5);
    auto fixed = port->GetFixedSettings();
    EXPECT_EQ(fixed.baudRate, 9600u);
    EXPECT_EQ(fixed.dataBits, 8u);
    EXPECT_EQ(fixed.flowControlMode, 2u);

    // Too high a rate is reported and yet takes effect: 256000 is stored and the setting is
    // enabled.
    ExpectOkvError([&] { port->SetFixedBaudRate(1, 300000); }, 87, "SerialPort", 163);
    fixed = port->GetFixedSettings();
    EXPECT_EQ(fixed.baudRate, 256000u);
    EXPECT_EQ(fixed.baudRateEnabled, 1u);
    port->SetFixedBaudRate(0, 1);  // disabled: the rate stays
    EXPECT_EQ(port->GetFixedSettings().baudRate, 256000u);
    EXPECT_EQ(port->GetFixedSettings().baudRateEnabled, 0u);
    port->SetFixedBaudRate(1, 115200);
    EXPECT_EQ(port->GetFixedSettings().baudRate, 115200u);

    // Unlike the baud rate, a refused line control stores nothing. 9 and 4 miss the data bits
    // range on either side, then parity and stop bits are each wrong alone.
    ExpectOkvError([&] { port->SetFixedLineControl(1, 9, 0, 0); }, 87, "SerialPort", 190);
    ExpectOkvError([&] { port->SetFixedLineControl(1, 4, 0, 0); }, 87, "SerialPort", 190);
    ExpectOkvError([&] { port->SetFixedLineControl(1, 8, 5, 0); }, 87, "SerialPort", 196);
    ExpectOkvError([&] { port->SetFixedLineControl(1, 8, 0, 3); }, 87, "SerialPort", 202);
    fixed = port->GetFixedSettings();
    EXPECT_EQ(fixed.lineControlEnabled, 0u);
    EXPECT_EQ(fixed.dataBits, 8u);
    port->SetFixedLineControl(1, 7, 2, 1);
    fixed = port->GetFixedSettings();
    EXPECT_EQ(fixed.lineControlEnabled, 1u);
    EXPECT_EQ(fixed.dataBits, 7u);
    EXPECT_EQ(fixed.parity, 2u);
    EXPECT_EQ(fixed.stopBits, 1u);
    // The nines would be refused if enabled, but with the flag off the values are neither checked
    // nor stored.
    port->SetFixedLineControl(0, 9, 9, 9);  // disabled: only the flag changes
    fixed = port->GetFixedSettings();
    EXPECT_EQ(fixed.lineControlEnabled, 0u);
    EXPECT_EQ(fixed.dataBits, 7u);

    // Mode 3 is refused and the default 2 stays.
    ExpectOkvError([&] { port->SetFixedFlowControl(1, 3); }, 87, "SerialPort", 235);
    EXPECT_EQ(port->GetFixedSettings().flowControlMode, 2u);
    port->SetFixedFlowControl(1, 0);
    EXPECT_EQ(port->GetFixedSettings().flowControlMode, 0u);
    EXPECT_EQ(port->GetFixedSettings().flowControlEnabled, 1u);

    EXPECT_EQ(port->SetPortOption(4), 1u);
    EXPECT_EQ(port->GetFixedSettings().portOption, 4u);
}

TEST_F(SerialPortPtrTest, EngineSettingsAreStoredOrIgnoredAsTheVirtualPortExpects) {
    auto port = Port(5);
    EXPECT_EQ(port->SetRealSpeed(1), 1u);
    EXPECT_EQ(port->GetRealSpeed(), 1u);
    // The call answers 1 without storing anything: the three pinout getters still say 0. Real
    // speed and physical side are kept.
    EXPECT_EQ(port->SetPinout(2, 1, 1), 1u);
    EXPECT_EQ(port->GetPinout(), 0u);
    EXPECT_EQ(port->GetDtrToDcd(), 0u);
    EXPECT_EQ(port->GetDtrToRi(), 0u);
    EXPECT_EQ(port->SetPhysicalSide(1), 1u);
    EXPECT_EQ(port->GetPhysicalSide(), 1u);
}

TEST_F(SerialPortPtrTest, ThePortEventStartsSetAndFollowsResetAndSet) {
    auto port = Port(5);
    // A timeout of 0 asks for the state without waiting.
    EXPECT_EQ(platform::WaitForObject(port->PortEvent(), 0), platform::WAIT_OBJECT_0);
    EXPECT_EQ(port->ResetPortEvent(port), 1u);
    EXPECT_EQ(platform::WaitForObject(port->PortEvent(), 0), platform::WAIT_TIMEOUT);
    EXPECT_EQ(port->SetPortEvent(port), 1u);
    EXPECT_EQ(platform::WaitForObject(port->PortEvent(), 0), platform::WAIT_OBJECT_0);
}

TEST_F(SerialPortPtrTest, APeerCloseEmptiesTheCacheAndACloseNoticeStopsHere) {
    auto port = Port(5);
    auto next = Port(6);
    // A next node is needed here, as a close notice that was passed on would be noted by it.
    port->Attach(next);
    port->SetCachedBaudRate(9600);
    port->SetCachedModemControl(3);
    port->OnPeerClosed(next);
    const SerialSettings cached = port->GetCachedSettings();
    EXPECT_EQ(cached.baudRatePresent, 0u);
    EXPECT_EQ(cached.modemControlPresent, 0u);
    // The qualified name skips virtual dispatch, so the base port's own handling runs and not an
    // override in the recording class.
    port->CSerialPort_Ptr::NotifyClosed(next);
    EXPECT_TRUE(next->CallsOf("NotifyClosed").empty());
    port->Detach(next);
}

TEST_F(SerialPortPtrTest, TheCacheAnswersEmptyUntilAValueIsStored) {
    auto port = Port(5);
    // Both start values differ from the expected results, so an output left unwritten would fail
    // the checks.
    std::uint32_t value = 7;
    std::uint32_t empty = 0;
    port->GetCachedBaudRate(&value, &empty);
    EXPECT_EQ(empty, 1u);
    EXPECT_EQ(value, 0u);
    port->GetCachedBaudRate(nullptr, nullptr);  // both outputs are optional
    port->SetCachedBaudRate(19200);
    port->GetCachedBaudRate(&value, &empty);
    EXPECT_EQ(empty, 0u);
    EXPECT_EQ(value, 19200u);
    std::uint8_t control = 9;
    port->GetCachedModemControl(&control, &empty);
    EXPECT_EQ(empty, 1u);
    port->SetCachedModemControl(2);
    port->GetCachedModemControl(&control, nullptr);
    EXPECT_EQ(control, 2);
    // Bit 7 is masked off before storing: 0xFF becomes 0x7F.
    port->SetCachedLineControl(0xFF);
    EXPECT_EQ(port->GetCachedSettings().lineControl, 0x7F);
}

}  // namespace
}  // namespace tandemix::testing
