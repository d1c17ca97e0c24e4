/*
 * Drives the driver-control library from a test: it points the environment at a throwaway folder,
 * opens the session, plugs ports and exchanges packets and records with them. Completions come in
 * through OnIoCompleted and are matched by the address of their OVERLAPPED, while the test's
 * thread waits on condition variables with a deadline. A port client has one read outstanding at a
 * time and holds it back when too many packets wait; taking packets starts it again.
 */
#include "platform/driver/testing/DriverClient.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/driver/PtyInstance.h"
#include "platform/driver/StreamRecords.h"

namespace platform::driver::testing {

namespace {
auto Deadline(std::uint32_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
}  // namespace

TemporaryRoot::TemporaryRoot() {
    char pattern[] = "/tmp/tandemix-driver-XXXXXX";
    const char* made = mkdtemp(pattern);
    // When no folder could be made, a fixed path that was not created stands in, and the test goes
    // on with it.
    path_ = made != nullptr ? made : "/tmp/tandemix-driver-unmade";
    // An unset variable and an empty one are different states, so the flag records which it was
    // and the destructor can restore exactly that.
    if (const char* old = getenv("TANDEMIX_ROOT")) {
        saved_ = old;
        hadSaved_ = true;
    }
    setenv("TANDEMIX_ROOT", path_.c_str(), 1);
}

TemporaryRoot::~TemporaryRoot() {
    // Done while the variable still names this folder and the folder still exists; the steps below
    // undo both.
    PtyInstance::Detach(PtyInstance::Folder());  // left by a session that did not end
    if (hadSaved_) {
        setenv("TANDEMIX_ROOT", saved_.c_str(), 1);
    } else {
        unsetenv("TANDEMIX_ROOT");
    }
    std::error_code ignored;
    // The error code overload reports a file system error instead of throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryRoot::LinkPath(const std::string& name) const {
    return path_ + "/dev/" + name;
}

void CompletionLog::OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error,
                                  std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    entries_.push_back({overlapped, error, bytes});
    changed_.notify_all();
}

std::optional<CompletionLog::Entry> CompletionLog::WaitFor(OVERLAPPED* overlapped,
                                                           std::uint32_t timeoutMs) {
    std::unique_lock guard(lock_);
    std::optional<Entry> found;
    // The search runs over the whole log under the lock, so a completion that came before the call
    // is found at once. With several entries for one OVERLAPPED the oldest is returned.
    changed_.wait_until(guard, Deadline(timeoutMs), [&] {
        for (const Entry& entry : entries_) {
            if (entry.overlapped == overlapped) {
                found = entry;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Shows a test whether an operation completed more than once, which WaitFor cannot tell.
std::size_t CompletionLog::Count(OVERLAPPED* overlapped) {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const Entry& entry : entries_) {
        n += entry.overlapped == overlapped ? 1 : 0;
    }
    return n;
}

Session::Session(DriverOptions options) {
    SetDriverOptions(std::move(options));
    bus_ = QmZelInitApi();
    if (bus_ != nullptr) {
        // The sink is bound before a port can be plugged through this object, so the log sees the
        // completion of its first plug.
        FindDevice(bus_)->BindSink(busLog_);
        QmZelSetProductInfo("ZELK");
    }
}

Session::~Session() {
    // A failed init, for example because another session is open, leaves no bus here, and that
    // other session must not be closed.
    if (bus_ != nullptr) {
        QmZelCloseApi();
    }
    // Lets go of the back end and publisher, so the next session does not inherit them.
    SetDriverOptions({});
}

std::uint32_t Session::Plug(const std::string& name) {
    // Each plug gets an OVERLAPPED of its own, kept in the member, so its completion can be told
    // from those of earlier plugs.
    OVERLAPPED& overlapped = plugs_.emplace_back();
    std::uint32_t index = 0;
    std::uint32_t pending = 0;
    PlugResultInfo result{};
    LogonSessionList* sessions = nullptr;
    if (!QmZelPluginPortEx(name.c_str(), "Quillomark virtual port", "", nullptr, nullptr, nullptr,
                           0xFFFFFFFF, 0, &index, sizeof(index), &pending, &overlapped, nullptr,
                           &result, &sessions, 0)) {
        return 0xFFFFFFFF;
    }
    // A good plug returns non-zero and still has ERROR_IO_PENDING as the last error, so both are
    // checked, along with the pending word and the null list.
    if (GetLastError() != ERROR_IO_PENDING || pending != 1 || sessions != nullptr) {
        return 0xFFFFFFFF;
    }
    const auto done = busLog_->WaitFor(&overlapped);
    if (!done || done->error != ERROR_SUCCESS) {
        return 0xFFFFFFFF;
    }
    // Read only after the completion, as the index is written by then and not when the plug call
    // returns.
    return index;
}

std::vector<StreamRecord> Records(const DriverPacket& packet) {
    std::vector<StreamRecord> records;
    serlib::ZelStreamReader reader(packet.data);
    serlib::ZelRecord record;
    // The loop ends on a bad record as well as at the end of the stream; the check after it tells
    // the two apart and adds a marker of kind 0xFF, so a test comparing records sees the damage.
    while (reader.Next(record) == serlib::ZelReadResult::Record) {
        records.push_back({record.kind, record.value,
                           std::vector<std::uint8_t>(record.bytes.begin(), record.bytes.end())});
    }
    if (!reader.AtEnd()) {
        records.push_back({0xFF, 0, {}});  // a stream that did not read to its end
    }
    return records;
}

std::shared_ptr<PortClient> PortClient::Open(std::uint32_t driverIndex) {
    auto client = std::make_shared<PortClient>();
    client->handle_ = OpenDevice("\\\\.\\QuillomarkPTY_" + std::to_string(driverIndex));
    if (client->handle_ == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The sink comes first: a read may complete as soon as it is posted, and its completion would
    // otherwise have nowhere to go.
    FindDevice(client->handle_)->BindSink(client);
    client->PostRead();
    return client;
}

PortClient::~PortClient() {
    Close();
}

void PortClient::Close() {
    if (handle_ == INVALID_HANDLE_VALUE) {
        return;
    }
    {
        std::lock_guard guard(lock_);
        closing_ = true;  // no read is started after this
    }
    // Cancelling makes pending operations complete, and the waits below let those completions
    // arrive while the buffers they use still exist. Each wait has its own limit of kWaitMs, after
    // which closing goes on regardless.
    CancelDeviceIo(handle_, nullptr);
    {
        std::unique_lock guard(lock_);
        changed_.wait_until(guard, Deadline(kWaitMs), [&] {
            if (reading_) {
                return false;
            }
            for (const auto& [overlapped, error] : writes_) {
                if (!error) {
                    return false;
                }
            }
            return true;
        });
    }
    {
        std::unique_lock guard(aheadLock_);
        aheadChanged_.wait_until(guard, Deadline(kWaitMs), [&] { return ahead_.empty(); });
    }
    if (auto device = FindDevice(handle_)) {
        device->BindSink(nullptr);
    }
    CloseObjectHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

// Call this with lock_ released, as it takes the lock itself. There is one read buffer and one
// read OVERLAPPED, so a read may be posted only when none is outstanding.
void PortClient::PostRead() {
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        std::lock_guard guard(lock_);
        if (closing_) {
            return;
        }
        // Set before the read is issued, because its completion may run on another thread before
        // ReadDevice returns and must find the flag to clear.
        reading_ = true;
        handle = handle_;
    }
    if (!ReadDevice(handle, readBuffer_.data(), static_cast<std::uint32_t>(readBuffer_.size()),
                    &readOverlapped_) &&
        GetLastError() != ERROR_IO_PENDING) {
        // A read refused outright is not expected to complete, so the flag is cleared here;
        // otherwise Close would wait its full time for it.
        std::lock_guard guard(lock_);
        reading_ = false;
        readError_ = GetLastError();
        changed_.notify_all();
    }
}

void PortClient::OnIoCompleted(OVERLAPPED* overlapped, std::uint32_t error, std::uint64_t bytes) {
    // The address decides the kind: the read's own OVERLAPPED, then one listed in ahead_, and what
    // is left is a write that WriteRaw waits for. The error of a write sent ahead is not kept.
    if (overlapped != &readOverlapped_) {
        {
            std::lock_guard guard(aheadLock_);
            const auto it = ahead_.find(overlapped);
            if (it != ahead_.end()) {
                spareAhead_.push_back(std::move(it->second));
                ahead_.erase(it);
                aheadChanged_.notify_all();
                return;
            }
        }
        std::lock_guard guard(lock_);
        writes_[overlapped] = error;
        changed_.notify_all();
        return;
    }
    bool again = false;
    {
        std::lock_guard guard(lock_);
        reading_ = false;
        if (error == ERROR_SUCCESS) {
            // A read carries one or more whole packets, one after the other.
            std::size_t at = 0;
            do {
                DriverPacket packet;
                const std::span<const std::uint8_t> rest(readBuffer_.data() + at, bytes - at);
                if (!DecodePacket(rest, packet)) {
                    packet.type = 0xBAD;  // shows as a packet of no known type
                    // Without a decoded packet there is no size to step over, so the rest of this
                    // read is given up.
                    packets_.push_back(std::move(packet));
                    break;
                }
                at += kPacketHeaderSize + packet.data.size();
                packets_.push_back(std::move(packet));
            } while (at < bytes);
            // At the limit no new read is posted and readHeld_ notes the debt. One read may carry
            // several packets, so the queue can end up above the limit.
            again = packets_.size() < kMaxWaitingPackets;
            readHeld_ = !again;
            arrived_.notify_all();
        } else {
            readError_ = error;
        }
        changed_.notify_all();
    }
    if (again) {
        // Posted after the block has released lock_, which PostRead takes again.
        PostRead();
    }
}

std::optional<DriverPacket> PortClient::NextPacket(std::uint32_t timeoutMs) {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_until(guard, Deadline(timeoutMs), [&] { return !packets_.empty(); })) {
        return std::nullopt;
    }
    DriverPacket packet = std::move(packets_.front());
    packets_.pop_front();
    const bool resume = ReleaseHeldRead();
    guard.unlock();
    if (resume) {
        PostRead();
    }
    return packet;
}

// Call with lock_ held. Clearing the flag under the lock lets just one caller get true, and that
// caller must post the read once it has unlocked; two would share one buffer.
bool PortClient::ReleaseHeldRead() {
    if (!readHeld_ || packets_.size() >= kMaxWaitingPackets) {
        return false;
    }
    readHeld_ = false;
    return true;
}

std::optional<DriverPacket> PortClient::NextOfType(std::uint32_t type,
                                                   std::vector<DriverPacket>* skipped,
                                                   std::uint32_t timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    for (;;) {
        // Each wait gets only what is left of the whole time, so a stream of other packets cannot
        // stretch it. Less than a whole millisecond rounds to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto packet = NextPacket(static_cast<std::uint32_t>(left.count()));
        if (!packet) {
            return std::nullopt;
        }
        if (packet->type == type) {
            return packet;
        }
        if (skipped != nullptr) {
            skipped->push_back(std::move(*packet));
        }
    }
}

bool PortClient::CollectRecords(std::vector<StreamRecord>& records,
                                const std::function<bool(const std::vector<StreamRecord>&)>& done,
                                std::uint32_t timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    // Asked before each wait, so records collected by an earlier call may already be enough and no
    // packet is then taken.
    while (!done(records)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        auto packet = NextPacket(static_cast<std::uint32_t>(left.count()));
        if (!packet) {
            return false;
        }
        // The packet of another type is used up here, not put back; the records gathered so far
        // stay with the caller.
        if (packet->type != PortDataType_Data) {
            return false;
        }
        for (StreamRecord& record : Records(*packet)) {
            records.push_back(std::move(record));
        }
    }
    return true;
}

std::deque<DriverPacket> PortClient::TakePackets(std::uint32_t timeoutMs) {
    std::deque<DriverPacket> packets;
    std::unique_lock guard(lock_);
    if (arrived_.wait_until(guard, Deadline(timeoutMs), [&] { return !packets_.empty(); })) {
        packets.swap(packets_);
    }
    const bool resume = ReleaseHeldRead();
    guard.unlock();
    if (resume) {
        PostRead();
    }
    return packets;
}

// Packets already waiting count as noise too, and nothing is taken from the queue.
bool PortClient::Quiet(std::uint32_t ms) {
    std::unique_lock guard(lock_);
    return !arrived_.wait_until(guard, Deadline(ms), [&] { return !packets_.empty(); });
}

std::uint32_t PortClient::Write(std::string_view data) {
    std::vector<std::uint8_t> stream;
    for (const Record& record : DataRecords(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))) {
        stream.insert(stream.end(), record.begin(), record.end());
    }
    return WriteRaw(stream);
}

std::uint32_t PortClient::WriteRaw(const std::vector<std::uint8_t>& stream) {
    auto overlapped = std::make_unique<OVERLAPPED>();
    OVERLAPPED* key = overlapped.get();
    {
        std::lock_guard guard(lock_);
        // Entered before the write is issued: done afterwards, it could wipe out a result that had
        // already come. Close also relies on the entry to know that a write is pending.
        writes_[key] = std::nullopt;
    }
    if (!WriteDevice(handle_, stream.data(), static_cast<std::uint32_t>(stream.size()), key)) {
        const std::uint32_t error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            std::lock_guard guard(lock_);
            writes_.erase(key);
            return error;
        }
    }
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, Deadline(kWaitMs), [&] { return writes_[key].has_value(); });
    const std::uint32_t result = writes_[key].value_or(ERROR_SEM_TIMEOUT);
    // After a timeout the entry stays without a result, so Close still waits for that write.
    if (writes_[key].has_value()) {
        writes_.erase(key);
    } else {
        overlapped.release();  // still pending: it must outlive its completion
    }
    return result;
}

}  // namespace platform::driver::testing

namespace platform::driver::testing {

std::uint32_t PortClient::WriteAhead(const std::vector<std::uint8_t>& stream, std::size_t window) {
    Ahead* started = nullptr;
    {
        std::unique_lock guard(aheadLock_);
        // With a window of 4, a fifth call waits until one of the four writes has completed. A
        // window of 0 can only time out.
        if (!aheadChanged_.wait_until(guard, Deadline(kWaitMs),
                                      [&] { return ahead_.size() < window; })) {
            return ERROR_SEM_TIMEOUT;
        }
        std::unique_ptr<Ahead> write;
        if (spareAhead_.empty()) {
            write = std::make_unique<Ahead>();
        } else {
            write = std::move(spareAhead_.back());
            spareAhead_.pop_back();
            // A spare still holds the state of its last write, so the OVERLAPPED is reset; the
            // stream buffer is kept and filled anew.
            write->overlapped = OVERLAPPED{};
        }
        write->stream.assign(stream.begin(), stream.end());
        started = write.get();
        // Listed before the write is issued, or a quick completion would be taken for one of
        // WriteRaw's. Moving the owner into the map does not move the object, so the raw pointer
        // still holds.
        ahead_.emplace(&started->overlapped, std::move(write));
    }
    if (!WriteDevice(handle_, started->stream.data(),
                     static_cast<std::uint32_t>(started->stream.size()), &started->overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        const std::uint32_t error = GetLastError();
        std::lock_guard guard(aheadLock_);
        // A write refused outright is not expected to complete, so its place in the window is
        // given back here. Otherwise the object belongs to the completion path from the moment the
        // write is issued.
        ahead_.erase(&started->overlapped);
        return error;
    }
    return ERROR_IO_PENDING;
}

}  // namespace platform::driver::testing
