// What the driver tests and benchmarks share: a temporary TANDEMIX_ROOT, a driver session with a
// completion sink on its bus, and a client of one port device that keeps a read pending and
// collects the packets, as the service's port objects do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dep/serlib/stream/ZelStream.h"
#include "platform/driver/DriverPacket.h"
#include "platform/driver/qmzelapi.h"
#include "platform/io.h"

namespace platform::driver::testing {

inline constexpr std::uint32_t kWaitMs = 5000;

// A folder under /tmp that TANDEMIX_ROOT names while the object lives.
class TemporaryRoot {
public:
    TemporaryRoot();
    ~TemporaryRoot();
    const std::string& Path() const { return path_; }
    std::string LinkPath(const std::string& name) const;

private:
    std::string path_;
    std::string saved_;
    bool hadSaved_ = false;
};

// Completions of one device, in the order they came.
class CompletionLog : public IoCompletionSink {
public:
    struct Entry {
        OVERLAPPED* overlapped;
        std::uint32_t error;
        std::uint64_t bytes;
    };
    void OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) override;
    // The completion of that OVERLAPPED, waited for.
    std::optional<Entry> WaitFor(OVERLAPPED* overlapped, std::uint32_t timeoutMs = kWaitMs);
    std::size_t Count(OVERLAPPED* overlapped);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// A driver session for one test.
class Session {
public:
    explicit Session(DriverOptions options = {});
    ~Session();
    // Null when the session could not be opened.
    HANDLE Bus() const { return bus_; }
    CompletionLog& BusLog() { return *busLog_; }

    // Plugs the port and waits for the completion; the driver index, or 0xFFFFFFFF on failure.
    std::uint32_t Plug(const std::string& name);

private:
    HANDLE bus_ = nullptr;
    std::shared_ptr<CompletionLog> busLog_ = std::make_shared<CompletionLog>();
    std::deque<OVERLAPPED> plugs_;
};

// The records of a Data packet.
struct StreamRecord {
    std::uint8_t kind;
    std::uint32_t value;
    std::vector<std::uint8_t> bytes;
    std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};
std::vector<StreamRecord> Records(const DriverPacket& packet);

// One open of a port device, reading packets all the time.
class PortClient : public IoCompletionSink, public std::enable_shared_from_this<PortClient> {
public:
    static std::shared_ptr<PortClient> Open(std::uint32_t driverIndex);
    ~PortClient() override;

    HANDLE Handle() const { return handle_; }
    void Close();

    std::optional<DriverPacket> NextPacket(std::uint32_t timeoutMs = kWaitMs);
    // Every packet that came, once at least one did (waited for); empty on a time-out.
    std::deque<DriverPacket> TakePackets(std::uint32_t timeoutMs = kWaitMs);
    // Skips packets until one of the type comes; the skipped ones are kept in skipped.
    std::optional<DriverPacket> NextOfType(std::uint32_t type,
                                           std::vector<DriverPacket>* skipped = nullptr,
                                           std::uint32_t timeoutMs = kWaitMs);
    // Collects Data records until the condition holds on what was collected; false on a time-out
    // or a packet of another type.
    bool CollectRecords(std::vector<StreamRecord>& records,
                        const std::function<bool(const std::vector<StreamRecord>&)>& done,
                        std::uint32_t timeoutMs = kWaitMs);
    // Nothing arrives within the time.
    bool Quiet(std::uint32_t ms);

    // Writes the data as SerialData records and waits for the completion; its error.
    std::uint32_t Write(std::string_view data);
    std::uint32_t WriteRaw(const std::vector<std::uint8_t>& stream);
    // Starts the write without waiting for it, once fewer than `window` writes are in flight, as
    // the service writes; ERROR_IO_PENDING when it was started.
    std::uint32_t WriteAhead(const std::vector<std::uint8_t>& stream, std::size_t window);

    void OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) override;

private:
    void PostRead();
    // After packets were taken: whether a held read is to start again (under lock_).
    bool ReleaseHeldRead();

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::mutex lock_;
    // Packets came (arrived_), or a read or write ended (changed_): a reader waiting for packets
    // is not woken by each write's completion.
    std::condition_variable changed_;
    std::condition_variable arrived_;
    OVERLAPPED readOverlapped_;
    std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(kPacketReadSize);
    bool reading_ = false;
    // So many packets wait for their taker that no read is started until it takes them: the
    // port then holds what the program sends, and the program waits, as a busy service makes it.
    static constexpr std::size_t kMaxWaitingPackets = 64;
    bool readHeld_ = false;
    bool closing_ = false;
    std::uint32_t readError_ = 0;
    std::deque<DriverPacket> packets_;
    std::map<OVERLAPPED*, std::optional<std::uint32_t>> writes_;
    // The writes started ahead have their own lock, so that the thread writing into this port
    // and the one taking its packets do not wait for each other.
    struct Ahead {
        OVERLAPPED overlapped;
        std::vector<std::uint8_t> stream;
    };
    std::mutex aheadLock_;
    std::condition_variable aheadChanged_;
    std::map<OVERLAPPED*, std::unique_ptr<Ahead>> ahead_;
    std::vector<std::unique_ptr<Ahead>> spareAhead_;  // finished ones, kept for the next writes
};

}  // namespace platform::driver::testing
