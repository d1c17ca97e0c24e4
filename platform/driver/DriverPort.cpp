/*
 * Carries one serial port between the program on its terminal or application face and the service
 * that reads and writes its device. Program bytes and line changes queue in inbound_, pass Forward
 * at the line's pace, become records in outgoing_ and fill the service's pending reads in Pump.
 * Service writes enter at AddWrite, where gate_ decides whether they wait, join toProgram_ or are
 * dropped; TakeProgramBound hands them on. phase_ goes from Idle through Opening, Open and Closing
 * back to Idle, and SyncGate must follow each change, because writers see only gate_, under
 * towardLock_.
 */
#include "platform/driver/DriverPort.h"

#include <algorithm>
#include <cmath>

#include "platform/driver/ApplicationFace.h"
#include "platform/driver/DriverPacket.h"
#include "platform/driver/PortDevice.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform::driver {

namespace {
// The pacing timer never fires more often than this, however high the speed.
constexpr auto kPacingTick = std::chrono::milliseconds(1);
}  // namespace

DriverPort::DriverPort(std::shared_ptr<EventLoop> loop, std::shared_ptr<EventLoop> writeLoop,
                       std::uint32_t index, std::string comName, LinkFolder links,
                       std::shared_ptr<IPortPublisher> publisher, std::shared_ptr<LinkRelay> relay)
    : loop_(std::move(loop)),
      writeLoop_(std::move(writeLoop)),
      index_(index),
      comName_(std::move(comName)),
      links_(std::move(links)),
      publisher_(std::move(publisher)),
      relay_(std::move(relay)) {}

DriverPort::~DriverPort() {
    // The relay knows this port by its address, so its entry has to go before the object does.
    DisarmRelay();
}

std::string DriverPort::DeviceName() const {
    return Format("QuillomarkPTY_%u", index_);
}

PublishedPort DriverPort::Published() const {
    // The link path is filled in whenever the terminal has a device path, whether or not the link
    // exists at the moment.
    return PublishedPort{comName_, index_, devicePath_,
                         devicePath_.empty() ? std::string() : links_.Path() + "/" + comName_};
}

// ---- plug and unplug --------------------------------------------------------------------------

std::uint32_t DriverPort::Plug(IBackEnd& backEnd) {
    // Made here and not in the constructor, where weak_from_this would still give an empty
    // pointer.
    face_ = std::make_shared<ApplicationFace>(weak_from_this(), loop_);
    std::uint32_t error = ERROR_GEN_FAILURE;
    terminal_ = backEnd.CreateTerminal(comName_, *loop_, *writeLoop_, *this, error);
    if (!terminal_) {
        // A missing terminal counts as a failure even if the back end left ERROR_SUCCESS in error;
        // the caller would otherwise take the port as plugged.
        return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
    }
    writer_ = terminal_->Writer();
    devicePath_ = terminal_->DevicePath();
    if (!devicePath_.empty()) {
        // The link itself comes when the service opens the port's device: only then is an
        // open of it served.
        error = links_.Ensure();
        if (error != ERROR_SUCCESS) {
            terminal_.reset();
            return error;
        }
    }
    std::weak_ptr<DriverPort> self = weak_from_this();
    if (!RegisterDeviceName(
            DeviceName(), [self](std::uint32_t& openError) -> std::shared_ptr<IoDevice> {
                auto port = self.lock();
                if (!port || port->Removed()) {
                    openError = ERROR_FILE_NOT_FOUND;
                    return nullptr;
                }
                std::shared_ptr<IoDevice> device;
                // The opener holds the port weakly, so the registered name does not keep it alive.
                // The open itself runs through the port's loop, and a loop that does not run it
                // gives the same error as a port that is gone.
                if (!port->loop_->Run([&] { device = port->OpenDevice(openError); })) {
                    openError = ERROR_FILE_NOT_FOUND;
                }
                return device;
            })) {
        // Read before the terminal is torn down, which may set another last error.
        error = GetLastError();
        terminal_.reset();
        return error;
    }
    // Unplug removes the device name and the publication only when this is set, so a Plug that
    // failed earlier has neither undone.
    named_ = true;
    SyncGate();
    if (publisher_) {
        publisher_->Publish(Published());
    }
    return ERROR_SUCCESS;
}

void DriverPort::Unplug() {
    // The exchange makes a second call do nothing. With the flag set first, OpenDevice, AddRead
    // and AddWrite turn new work away while the rest is taken down.
    if (removed_.exchange(true)) {
        return;
    }
    if (named_) {
        RemoveDeviceName(DeviceName());
    }
    // Needs to come while devicePath_ still names the link's target, and before the terminal
    // behind that path closes.
    Unlink();
    // Closing the terminal hangs its program up: reads give end-of-file, writes fail.
    terminal_.reset();
    if (named_ && publisher_) {
        publisher_->Unpublish(Published());
    }
    if (paceTimer_ != 0) {
        loop_->CancelTimer(paceTimer_);
        paceTimer_ = 0;
    }
    // Has to run before SyncGate(true) below: it empties held_, whose writes DropLocked would
    // otherwise complete as successes.
    FailAll(ERROR_OPERATION_ABORTED);
    ClearOutgoing();
    ClearInbound();
    if (face_) {
        face_->Disconnected();
    }
    phase_ = Phase::Idle;
    side_ = Side::None;
    SyncGate(true);
}

// Ends the pending reads and held writes with the given error. The completions are posted, so none
// runs inside this call or under towardLock_, and each task holds its device alive until it has
// run.
void DriverPort::FailAll(std::uint32_t error) {
    for (PendingRead& read : reads_) {
        auto device = read.device;
        loop_->Post([device, overlapped = read.overlapped, error] {
            device->Finish(overlapped, error, 0);
        });
    }
    reads_.clear();
    std::lock_guard guard(towardLock_);
    for (PendingWrite& write : held_) {
        auto device = write.device;
        writeLoop_->Post([device, overlapped = write.overlapped, error] {
            device->Finish(overlapped, error, 0);
        });
    }
    held_.clear();
    heldBytes_ = 0;
}

void DriverPort::Unlink() {
    // Comes first because it may lead the link back to devicePath_, which is the target the
    // removal below asks for.
    DiscardStaged();
    if (linked_) {
        links_.RemoveIfTarget(comName_, devicePath_);
        linked_ = false;
    }
}

void DriverPort::ArmRelay() {
    if (relay_ && !devicePath_.empty()) {
        relay_->Arm(this, devicePath_, staged_, links_.Path() + "/" + comName_);
    }
}

// True means the relay has already renamed the staged link onto the port's name, so staged_ can no
// longer be committed. Without a relay the answer is false.
bool DriverPort::DisarmRelay() {
    return relay_ && relay_->Disarm(this);
}

void DriverPort::DiscardStaged() {
    if (DisarmRelay() && linked_) {
        // The relay took the staged link at an open that this loop has not heard of yet, and
        // the next terminal is no longer that one: the link leads back to the opened terminal
        // (a program that comes meanwhile shares it) until the open is handled.
        links_.Create(comName_, devicePath_);
    }
    if (!staged_.empty()) {
        links_.Discard(staged_);
        staged_.clear();
    }
    stagedTarget_.clear();
}

void DriverPort::OnNotice(const std::string& text) {
    if (publisher_) {
        publisher_->Note(comName_, text);
    }
}

void DriverPort::OnTerminalNext(const std::string& devicePath) {
    // The same path reported again keeps the link that is already staged and armed.
    if (devicePath == stagedTarget_) {
        return;
    }
    // The old staged link goes even if no new one follows, as with an empty path, an unlinked port
    // or a removed one.
    DiscardStaged();
    if (!linked_ || devicePath.empty() || removed_) {
        return;
    }
    // A failure here costs only the preparation: stagedTarget_ stays empty, and Relink then
    // creates the link directly when the terminal moves.
    if (links_.Stage(comName_, devicePath, staged_) != ERROR_SUCCESS) {
        return;
    }
    stagedTarget_ = devicePath;
    ArmRelay();
}

void DriverPort::OnTerminalMoved() {
    const std::string oldPath = devicePath_;
    devicePath_ = terminal_->DevicePath();
    Relink(oldPath);
}

// Makes the link follow the terminal from oldPath to devicePath_. Say the link leads to A and B is
// staged: a move to B commits the staged link unless the relay has done so, a move to C creates
// the link anew, and a move to an empty path removes it.
void DriverPort::Relink(const std::string& oldPath) {
    if (devicePath_ == oldPath) {
        return;
    }
    // With no link to move, only the published path needs renewing.
    if (!linked_) {
        if (publisher_) {
            publisher_->Publish(Published());
        }
        return;
    }
    const bool relayed = DisarmRelay();  // the relay moved the link to stagedTarget_ already
    if (!devicePath_.empty() && devicePath_ == stagedTarget_) {
        if (!relayed && links_.Commit(staged_, comName_) != ERROR_SUCCESS) {
            links_.Create(comName_, devicePath_);
        }
        staged_.clear();
        stagedTarget_.clear();
    } else if (!devicePath_.empty()) {
        links_.Create(comName_, devicePath_);
        if (relayed) {
            staged_.clear();  // renamed by the relay
            stagedTarget_.clear();
        } else if (!staged_.empty()) {
            // B is still staged, but the relay was disarmed above and has to watch the new
            // devicePath_ instead of the old one.
            ArmRelay();
        }
    } else {
        // The target to match depends on who moved the link last: the staged one after the relay's
        // rename, the old path otherwise.
        links_.RemoveIfTarget(comName_, relayed ? stagedTarget_ : oldPath);
        linked_ = false;
    }
    if (publisher_) {
        publisher_->Publish(Published());
    }
}

// ---- the port device --------------------------------------------------------------------------

std::shared_ptr<IoDevice> DriverPort::OpenDevice(std::uint32_t& error) {
    if (removed_) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (device_ != nullptr) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    auto device = std::make_shared<PortDevice>(weak_from_this(), loop_, writeLoop_);
    // Kept as a plain pointer for comparison only; the caller gets the owning one. It also marks
    // the port as taken, so a second open fails until DeviceClosed clears it.
    device_ = device.get();
    {
        std::lock_guard guard(towardLock_);
        // A copy of device_ for AddWrite, which checks it under towardLock_ and may run on another
        // loop.
        writeDevice_ = device_;
    }
    // A face program in the Open phase survives the closing of the device, so it may still hold
    // the port here; the terminal then stays shut to others.
    if (side_ != Side::Face) {
        terminal_->AllowOpens(true);
    }
    // The link appears once an open of it is served, so a program that opens it at once never
    // finds the terminal locked.
    if (!linked_ && !devicePath_.empty()) {
        error = links_.Create(comName_, devicePath_);
        if (error != ERROR_SUCCESS) {
            // Undoes the steps above. With device_ left set, the next try would get
            // ERROR_ACCESS_DENIED.
            device_ = nullptr;
            {
                std::lock_guard guard(towardLock_);
                writeDevice_ = nullptr;
            }
            terminal_->AllowOpens(false);
            return nullptr;
        }
        linked_ = true;
    }
    // The new device has no read waiting yet, so this call matters for its second half: it resumes
    // a program that was stopped by an outgoing queue DeviceClosed has since emptied.
    Pump();
    return device;
}

void DriverPort::DeviceClosed(const PortDevice* device) {
    CancelIo(device, nullptr);
    // The close of a device that is not the current one ends its own requests and must not detach
    // its successor.
    if (device != device_) {
        return;
    }
    // Nobody reads the port any more: what waited for the service is dropped, an open nobody
    // will answer is refused, a close nobody will take is taken.
    device_ = nullptr;
    {
        std::lock_guard guard(towardLock_);
        writeDevice_ = nullptr;
    }
    ClearOutgoing();
    // After Unplug the link is gone and the phase is Idle already.
    if (!terminal_) {
        return;
    }
    Unlink();  // an open would not be served now
    terminal_->AllowOpens(false);
    // A program in the Open phase keeps the port. What it sends is discarded by EmitRecord and
    // EmitData until a device is opened again.
    if (phase_ == Phase::Opening) {
        Refuse(ERROR_OPERATION_ABORTED);
    } else if (phase_ == Phase::Closing) {
        BackToIdle();
    }
}

void DriverPort::AddRead(std::shared_ptr<PortDevice> device, std::uint8_t* buffer,
                         std::uint32_t size, OVERLAPPED* overlapped) {
    if (removed_ || device.get() != device_) {
        // The refusal travels through the loop like an ordinary completion, so the device has one
        // path for results.
        loop_->Post(
            [device, overlapped] { device->Finish(overlapped, ERROR_OPERATION_ABORTED, 0); });
        return;
    }
    reads_.push_back(PendingRead{std::move(device), buffer, size, overlapped});
    Pump();
}

void DriverPort::AddWrite(std::shared_ptr<PortDevice> device, std::vector<std::uint8_t> data,
                          std::uint32_t size, OVERLAPPED* overlapped, std::uint32_t endedPrograms) {
    std::lock_guard guard(towardLock_);
    if (removed_ || device.get() != writeDevice_) {
        WritingLoop().Post(
            [device, overlapped] { device->Finish(overlapped, ERROR_OPERATION_ABORTED, 0); });
        return;
    }
    PendingWrite write{std::move(device), std::move(data), size, overlapped};
    // The caller passes the value of endedPrograms_ that its data belongs to. If it passes 3 and a
    // close or refusal has since raised the counter to 4, the bytes are counted as dropped and the
    // write still completes with its full size.
    if (endedPrograms != endedPrograms_.load()) {
        // Sent for a program whose close was taken since (a loopback's echo of its last write,
        // say): the next program does not get it.
        dropped_ += write.data.size();
        CompleteLocked(write);
        return;
    }
    switch (gate_) {
        case Gate::Idle:
            // A program may hold the terminal already, its open not reported yet: the own loop
            // looks, so that these bytes wait for the answer like any that follow the report.
            HoldLocked(std::move(write));
            ApplyGateLocked();
            return;
        case Gate::Hold:
            // Unlike the Open gate, Hold takes a write only if all of it fits. With 100 bytes of
            // room, a write of 101 waits, and one of 10 that follows waits behind it, which keeps
            // the bytes in order.
            if (!held_.empty() ||
                (toProgram_.Size() + write.data.size() > kToProgramLimit && !write.data.empty())) {
                // Behind writes that wait for room already, or the queue toward the program is
                // full before it even reads: the write waits, so the service holds back its
                // sender rather than drop what a program wrote.
                HoldLocked(std::move(write));
                return;
            }
            toProgram_.Append(write.data);
            CompleteLocked(write);
            return;
        case Gate::Drop:
            // Nobody reads the port: the data is dropped, not kept for the next program.
            dropped_ += write.data.size();
            CompleteLocked(write);
            return;
        case Gate::Open:
            break;
    }
    // Nothing to queue, so an empty write completes at once, even while earlier writes are held.
    if (write.data.empty()) {
        CompleteLocked(write);
        return;
    }
    // Being below the limit is enough here, so one write can carry the queue past kToProgramLimit;
    // the next one is then held.
    if (held_.empty() && toProgram_.Size() < kToProgramLimit) {
        toProgram_.Append(write.data);
        // Posted before the completion, so the bytes are offered to the program first.
        PostProgramBoundLocked();
        CompleteLocked(write);
        return;
    }
    if (heldBytes_ + write.data.size() > kHeldLimit) {
        // The program does not read: past the held limit the data is dropped and counted.
        dropped_ += write.data.size();
        CompleteLocked(write);
        return;
    }
    // Stays uncompleted until RefillFromHeldLocked finds room for it, which slows a sender that
    // waits for its completions.
    HoldLocked(std::move(write));
}

bool DriverPort::WaitsForOpenAnswer() const {
    // Only a program on the terminal has its open returned before the answer; one that left
    // before it gets nothing.
    return phase_ == Phase::Opening && side_ == Side::Terminal && !closeAfterAccept_;
}

DriverPort::Gate DriverPort::CurrentGate() const {
    if (removed_) {
        return Gate::Drop;
    }
    if (phase_ == Phase::Idle) {
        return Gate::Idle;
    }
    if (WaitsForOpenAnswer()) {
        return Gate::Hold;
    }
    // Drop is left for a program that is draining or closing, for a face still waiting for its
    // answer, and for a terminal program that went away before the answer.
    return phase_ == Phase::Open && !draining_ ? Gate::Open : Gate::Drop;
}

// Copies the phase into the fields that writers read, then treats the queued writes as the new
// gate demands. Pass drop when bytes of the last program may still be queued and the new gate is
// Idle, which does not clear them itself.
void DriverPort::SyncGate(bool drop) {
    std::lock_guard guard(towardLock_);
    gate_ = CurrentGate();
    faceSide_ = side_ == Side::Face;
    if (drop) {
        DropLocked();
    }
    ApplyGateLocked();
}

void DriverPort::LookForOpenForWrites() {
    {
        std::lock_guard guard(towardLock_);
        // Cleared before looking, so a write that arrives during the look can ask for another one.
        lookPosted_ = false;
    }
    // An open it reports moves the gate on (Opened); one still to be reported keeps them.
    const bool coming = !removed_ && phase_ == Phase::Idle && terminal_ && terminal_->LookForOpen();
    // Not held during LookForOpen: an open reported from there runs Opened and SyncGate, which
    // takes this lock itself. The gate is read afresh below because it may have moved meanwhile.
    std::lock_guard guard(towardLock_);
    if (gate_ == Gate::Idle && !coming) {
        DropLocked();  // no program has the port: nobody reads these bytes
    }
}

void DriverPort::ApplyGateLocked() {
    switch (gate_) {
        case Gate::Drop:
            DropLocked();
            return;
        case Gate::Idle:
            // One look at a time serves all held writes. The flag takes the result of Post, so a
            // task that was not accepted does not block the next attempt.
            if (!held_.empty() && !lookPosted_) {
                std::weak_ptr<DriverPort> self = weak_from_this();
                lookPosted_ = loop_->Post([self] {
                    if (auto port = self.lock()) {
                        port->LookForOpenForWrites();
                    }
                });
            }
            return;
        case Gate::Hold:
            // Kept in the queue toward the program, which does not move before the answer; a
            // write that does not fit waits, uncompleted.
            while (!held_.empty() &&
                   (held_.front().data.empty() ||
                    toProgram_.Size() + held_.front().data.size() <= kToProgramLimit)) {
                PendingWrite write = std::move(held_.front());
                held_.pop_front();
                heldBytes_ -= write.data.size();
                toProgram_.Append(write.data);
                CompleteLocked(write);
            }
            return;
        case Gate::Open:
            RefillFromHeldLocked();
            // Covers the bytes queued under Hold too; nobody has been notified of those so far.
            if (!toProgram_.Empty()) {
                PostProgramBoundLocked();
            }
            return;
    }
}

void DriverPort::HoldLocked(PendingWrite write) {
    heldBytes_ += write.data.size();
    held_.push_back(std::move(write));
}

// A write completes on the loop that runs the calling thread; a thread without a loop falls back
// to writeLoop_.
EventLoop& DriverPort::WritingLoop() const {
    EventLoop* current = EventLoop::Current();
    return current != nullptr ? *current : *writeLoop_;
}

// Reports the size given to AddWrite, whether the bytes were queued or dropped, so a drop shows
// only in DroppedBytes. Posting keeps Finish from running under towardLock_.
void DriverPort::CompleteLocked(const PendingWrite& write) {
    WritingLoop().Post([device = write.device, overlapped = write.overlapped, size = write.size] {
        device->Finish(overlapped, ERROR_SUCCESS, size);
    });
}

std::uint64_t DriverPort::DroppedBytes() const {
    std::lock_guard guard(towardLock_);
    return dropped_;
}

// Ends one request of the device, or all of them when overlapped is null.
void DriverPort::CancelIo(const PortDevice* device, OVERLAPPED* overlapped) {
    const auto matches = [&](const auto& op) {
        return op.device.get() == device && (overlapped == nullptr || op.overlapped == overlapped);
    };
    for (auto it = reads_.begin(); it != reads_.end();) {
        if (!matches(*it)) {
            ++it;
            continue;
        }
        auto dev = it->device;
        loop_->Post([dev, ov = it->overlapped] { dev->Finish(ov, ERROR_OPERATION_ABORTED, 0); });
        it = reads_.erase(it);
    }
    // Only held writes can still be cancelled. One whose bytes are in toProgram_ has had its
    // success posted already.
    std::lock_guard guard(towardLock_);
    for (auto it = held_.begin(); it != held_.end();) {
        if (!matches(*it)) {
            ++it;
            continue;
        }
        auto dev = it->device;
        heldBytes_ -= it->data.size();
        writeLoop_->Post(
            [dev, ov = it->overlapped] { dev->Finish(ov, ERROR_OPERATION_ABORTED, 0); });
        it = held_.erase(it);
    }
}

// ---- packets toward the service ---------------------------------------------------------------

void DriverPort::Emit(std::uint32_t type, std::uint32_t processId) {
    if (device_ == nullptr) {
        return;  // nobody reads the port
    }
    outgoing_.push_back(Outgoing{type, processId, 0});
}

void DriverPort::EmitRecord(std::span<const std::uint8_t> record) {
    if (device_ == nullptr) {
        return;
    }
    // The bytes lie in outgoingRecords_ and their size in outgoing_. Both must grow in the same
    // order, since BuildPackets takes the bytes from the front by these sizes.
    outgoingRecords_.Append(record);
    outgoing_.push_back(Outgoing{PortDataType_Data, 0, record.size()});
}

void DriverPort::EmitData(std::span<const std::uint8_t> data) {
    if (device_ == nullptr) {
        return;
    }
    // Data one byte longer than kMaxDataPerRecord becomes a full record and a second record of one
    // byte.
    for (std::size_t at = 0; at < data.size(); at += kMaxDataPerRecord) {
        const auto chunk = data.subspan(at, std::min(kMaxDataPerRecord, data.size() - at));
        const std::size_t size = DataRecordSize(chunk.size());
        EncodeDataRecord(chunk, outgoingRecords_.Extend(size));
        outgoing_.push_back(Outgoing{PortDataType_Data, 0, size});
    }
}

std::size_t DriverPort::BuildPackets(std::uint8_t* buffer, std::size_t size) {
    // Index and name are the same in each packet, so the header is encoded once; later packets
    // copy it and patch the type at offset 72 and the length at 76.
    if (header_.empty()) {
        DriverPacket packet;
        packet.portIndex = index_;
        packet.portName = comName_;
        header_.resize(kPacketHeaderSize);
        EncodePacket(packet, header_);
    }
    const auto put32 = [](std::uint8_t* at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            at[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    // Whole packets, as many as the read's buffer holds; each carries as many whole records as
    // fit in it.
    std::size_t at = 0;
    // More than a header's 80 bytes must be left, even for a packet without data. In a read of
    // 1168 bytes an Open packet takes 84, which leaves 1084 and so 1004 bytes of data room for the
    // next packet.
    while (!outgoing_.empty() && size - at > kPacketHeaderSize) {
        std::uint8_t* packet = buffer + at;
        const std::size_t room = std::min(kPacketDataCapacity, size - at - kPacketHeaderSize);
        Outgoing& head = outgoing_.front();
        std::size_t length = 0;
        if (head.type != PortDataType_Data) {
            // Open carries the process id as four bytes; the other event types have no data.
            length = head.type == PortDataType_Open ? 4 : 0;
            if (length > room) {
                break;
            }
            std::copy(header_.begin(), header_.end(), packet);
            put32(packet + 72, head.type);
            if (head.type == PortDataType_Open) {
                put32(packet + kPacketHeaderSize, head.processId);
            }
            outgoing_.pop_front();
        } else {
            // Records are not split: one that does not fit stays at the front for the next read.
            if (head.recordSize > room) {
                break;
            }
            std::copy(header_.begin(), header_.end(), packet);
            put32(packet + 72, PortDataType_Data);
            // Gathers neighbouring data records into one packet. An event such as Close ends the
            // run, so the service sees it after the data that came before it.
            while (!outgoing_.empty() && outgoing_.front().type == PortDataType_Data &&
                   length + outgoing_.front().recordSize <= room) {
                const std::size_t recordSize = outgoing_.front().recordSize;
                outgoingRecords_.Take(packet + kPacketHeaderSize + length, recordSize);
                length += recordSize;
                outgoing_.pop_front();
            }
        }
        put32(packet + 76, static_cast<std::uint32_t>(length));
        at += kPacketHeaderSize + length;
    }
    return at;
}

void DriverPort::Pump() {
    while (!reads_.empty() && !outgoing_.empty()) {
        PendingRead read = std::move(reads_.front());
        reads_.pop_front();
        // A buffer too small for the packet at the front completes with 0 bytes and leaves the
        // queue as it is.
        const std::size_t bytes = BuildPackets(read.buffer, read.size);
        loop_->Post([device = read.device, overlapped = read.overlapped, bytes] {
            device->Finish(overlapped, ERROR_SUCCESS, bytes);
        });
    }
    // Forward sets readingBlocked_ when a queue reaches its limit. The packets just built may have
    // made room, so the program is let on from here.
    if (readingBlocked_ && WantsProgramData()) {
        readingBlocked_ = false;
        if (terminal_ && side_ == Side::Terminal) {
            terminal_->ResumeReading();
        }
        if (side_ == Side::Face) {
            face_->Writable(true);
        }
    }
}

// ---- from the program -------------------------------------------------------------------------

void DriverPort::OnProgramOpened(std::uint32_t processId) {
    if (phase_ != Phase::Idle || removed_) {
        return;
    }
    Opened(Side::Terminal, processId);
}

void DriverPort::Opened(Side side, std::uint32_t processId) {
    phase_ = Phase::Opening;
    side_ = side;
    closeAfterAccept_ = false;
    draining_ = false;
    // The gate moves before the service is told, so bytes it sends in response to the open already
    // meet Hold for a terminal program.
    SyncGate();
    Emit(PortDataType_Open, processId);
    Pump();
}

void DriverPort::OnProgramData(std::span<const std::uint8_t> data) {
    if (side_ == Side::Terminal) {
        ProgramData(data);
    }
}

void DriverPort::ProgramData(std::span<const std::uint8_t> data) {
    // Data that comes before the answer is kept as well; Forward does not move it until the phase
    // is Open.
    if ((phase_ != Phase::Opening && phase_ != Phase::Open) || data.empty()) {
        return;
    }
    const auto now = EventLoop::Clock::now();
    // Without this, idle time would count as line time: after ten idle seconds at 9600 baud and 10
    // bits per character, 9600 bytes would pass at once.
    if (inboundData_.Empty() && lineFreeAt_ < now) {
        lineFreeAt_ = now;  // the line was idle: this data starts on it now
    }
    // Neighbouring data shares one entry, while a record in between starts a new one. Ten bytes, a
    // speed change and five bytes make three entries, so the change keeps its place in the stream.
    if (!inbound_.empty() && inbound_.back().isData) {
        inbound_.back().dataSize += data.size();
    } else {
        inbound_.push_back(Inbound{true, data.size(), {}});
    }
    inboundData_.Append(data);
    Forward();
}

void DriverPort::OnProgramSettings(const LineSettings& settings) {
    if (side_ == Side::Terminal) {
        ProgramSettings(settings);
    }
}

void DriverPort::ProgramSettings(const LineSettings& settings) {
    current_ = settings;
    // Before the open is accepted the settings are only remembered, because Accept sends the
    // complete set.
    if (phase_ == Phase::Open && !draining_ && emittedValid_) {
        QueueSettings(false);
        Forward();
    }
}

void DriverPort::OnProgramPurge(std::uint8_t purge) {
    if (side_ != Side::Terminal || phase_ != Phase::Open || draining_) {
        return;
    }
    if ((purge & kPurgeRxClear) != 0) {
        DropTowardProgram();
    }
    if ((purge & kPurgeTxClear) != 0) {
        // What the pacing still holds had not left the program's side of the line.
        std::erase_if(inbound_, [](const Inbound& item) { return item.isData; });
        // Entries and bytes must go together, since Forward takes each entry's dataSize from the
        // front of inboundData_. Records stay queued, so a settings change made before the purge
        // still reaches the service.
        inboundData_.Clear();
    }
    QueueInbound(PurgeRecord(purge));
    Forward();
}

void DriverPort::OnProgramClosed() {
    if (side_ == Side::Terminal) {
        ProgramClosed();
    }
}

void DriverPort::ProgramClosed() {
    if (phase_ == Phase::Opening) {
        // The service still owes an answer, so the close waits for it: Accept runs ProgramClosed
        // again, while Refuse just forgets it.
        closeAfterAccept_ = true;
        DropTowardProgram();  // nobody is left to read them
        return;
    }
    if (phase_ != Phase::Open || draining_) {
        return;
    }
    // Data still queued goes out first; Forward calls FinishProgramClose once inbound_ is empty. A
    // second close in the meantime has no effect.
    draining_ = true;
    DropTowardProgram();
    dtr_ = false;
    rts_ = false;
    break_ = false;
    // Queued behind the remaining data, so the service sees DTR and RTS fall after the last byte.
    QueueLines();
    Forward();
}

bool DriverPort::WantsProgramData() const {
    // Looks at both places where bytes can pile up: records the service has not read and data the
    // pacing holds back.
    return outgoingRecords_.Size() < kOutgoingLimit && inboundData_.Size() < kInboundLimit;
}

// ---- the service's answers --------------------------------------------------------------------

bool DriverPort::OpenStatus(std::uint32_t status, std::uint32_t& error) {
    if (phase_ != Phase::Opening) {
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
    if (status == ERROR_SUCCESS) {
        Accept();
    } else {
        // A refusal is a valid answer, so the call still succeeds; it fails only when no open is
        // waiting.
        Refuse(status);
    }
    error = ERROR_SUCCESS;
    return true;
}

void DriverPort::Accept() {
    phase_ = Phase::Open;
    // Must be false before terminal_->Accept: the settings reported from there are then only
    // stored by ProgramSettings and not queued a second time.
    emittedValid_ = false;
    if (side_ == Side::Terminal) {
        // What the service sent while the open waited for this answer stays queued: the
        // program reads it first.
        terminal_->Accept();  // reports the program's settings
        dtr_ = true;
        rts_ = true;
    } else {
        DropTowardProgram();
        // FaceLines stores the lines even before the answer, so the port starts with what the face
        // last asked for.
        dtr_ = faceDtr_;
        rts_ = faceRts_;
    }
    // The settings go out first, ahead of what the program wrote while it waited.
    const auto settings = {BaudRateRecord(current_.baudRate),
                           LineControlRecord(LineControlByte(current_, break_)),
                           HandFlowRecord(current_), SpecialCharsRecord(current_)};
    // Emitted directly, since inbound_ may hold early data and a queued record would land behind
    // it.
    for (const Record& record : settings) {
        EmitRecord(record);
    }
    emitted_ = current_;
    emittedValid_ = true;
    EmitRecord(ModemControlRecord(
        static_cast<std::uint8_t>((dtr_ ? kModemControlDtr : 0) | (rts_ ? kModemControlRts : 0))));
    EmitRecord(ModemStatusRecord(wiring_.PeerInputs(dtr_, rts_)));
    UpdateSeenStatus();
    if (side_ == Side::Face) {
        // The face learns that it is open before SyncGate lets bytes flow toward it.
        face_->Answered(ERROR_SUCCESS);
    }
    SyncGate();  // what waited for the answer goes on now
    Forward();
    // The program left before the answer. Its close runs now, after Forward has started on the
    // data it wrote.
    if (closeAfterAccept_) {
        closeAfterAccept_ = false;
        ProgramClosed();
    }
    Pump();
}

void DriverPort::Refuse(std::uint32_t status) {
    const Side side = side_;
    ClearInbound();
    phase_ = Phase::Idle;
    side_ = Side::None;
    closeAfterAccept_ = false;
    // Marks writes meant for this program as stale, so AddWrite does not queue them for the next
    // one.
    ++endedPrograms_;
    // Hold may have kept bytes for the refused program, and the Idle gate would leave them queued.
    SyncGate(true);
    if (side == Side::Terminal) {
        terminal_->Refuse();
    } else {
        face_->Answered(status);
        // FaceOpen shut the terminal to other programs. It opens again only while the service has
        // the device open, because an open needs its answer.
        if (device_ != nullptr) {
            terminal_->AllowOpens(true);
        }
    }
}

void DriverPort::FinishProgramClose() {
    draining_ = false;
    phase_ = Phase::Closing;
    SyncGate();
    if (device_ == nullptr) {
        BackToIdle();  // nobody to take the close
        return;
    }
    Emit(PortDataType_Close);
    Pump();
}

bool DriverPort::CloseAccepted(std::uint32_t& error) {
    if (phase_ != Phase::Closing) {
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
    BackToIdle();
    error = ERROR_SUCCESS;
    return true;
}

void DriverPort::BackToIdle() {
    const Side side = side_;
    // The state must be Idle before FinishClose, since OnProgramOpened ignores a program reported
    // in another phase.
    phase_ = Phase::Idle;
    side_ = Side::None;
    ++endedPrograms_;
    SyncGate();
    if (side == Side::Terminal) {
        terminal_->FinishClose();  // may report the next program
        return;
    }
    face_->Closed();
    if (device_ != nullptr) {
        terminal_->AllowOpens(true);
    }
}

void DriverPort::RequestState() {
    if (phase_ != Phase::Open || draining_) {
        return;
    }
    // Sends all settings, changed or not, through the queue, so they arrive behind data the
    // program wrote earlier.
    QueueSettings(true);
    QueueLines();
    Forward();
}

// ---- lines ------------------------------------------------------------------------------------

void DriverPort::SetLineStatus(std::uint8_t status) {
    if (side_ == Side::Face && phase_ == Phase::Open) {
        face_->LineStatusEvent(status);
    }
}

void DriverPort::SetModemStatus(std::uint8_t status) {
    // Keeps the upper four bits: 0x3B is stored as 0x30.
    remoteStatus_ = status & 0xF0;
    UpdateSeenStatus();
}

bool DriverPort::SetPinout(std::uint32_t pinout, std::uint32_t dtrToDcd, std::uint32_t dtrToRi,
                           std::uint32_t& error) {
    // Checked before anything changes, so a refused pinout leaves the old wiring in force.
    if (!IsValidPinout(pinout)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    wiring_ = Wiring{pinout, dtrToDcd != 0, dtrToRi != 0};
    if (phase_ == Phase::Open && !draining_) {
        // The peer's inputs follow from our lines and the wiring, so new wiring changes them even
        // when DTR and RTS stay as they are.
        QueueLines();
        Forward();
    }
    UpdateSeenStatus();
    error = ERROR_SUCCESS;
    return true;
}

void DriverPort::QueueLines() {
    const auto control =
        static_cast<std::uint8_t>((dtr_ ? kModemControlDtr : 0) | (rts_ ? kModemControlRts : 0));
    QueueInbound(ModemControlRecord(control));
    QueueInbound(ModemStatusRecord(wiring_.PeerInputs(dtr_, rts_)));
    UpdateSeenStatus();
}

void DriverPort::UpdateSeenStatus() {
    // Bits in OwnMask come from our own DTR and RTS, the others from the remote side. With a mask
    // of 0x80, a remote status of 0xB0 and own inputs of 0, the program sees 0x30.
    const std::uint8_t seen = static_cast<std::uint8_t>((remoteStatus_ & ~wiring_.OwnMask()) |
                                                        wiring_.OwnInputs(dtr_, rts_));
    if (seen == seenStatus_) {
        return;
    }
    seenStatus_ = seen;
    if (face_) {
        face_->ModemStatusChanged(seen);
    }
}

// ---- settings and pacing ----------------------------------------------------------------------

void DriverPort::QueueInbound(Record record) {
    inbound_.push_back(Inbound{false, 0, std::move(record)});
}

void DriverPort::ClearOutgoing() {
    outgoing_.clear();
    outgoingRecords_.Clear();
}

void DriverPort::ClearInbound() {
    inbound_.clear();
    inboundData_.Clear();
}

void DriverPort::QueueSettings(bool all) {
    if (all || current_.baudRate != emitted_.baudRate) {
        QueueInbound(BaudRateRecord(current_.baudRate));
    }
    if (all || !current_.SameFraming(emitted_)) {
        QueueInbound(LineControlRecord(LineControlByte(current_, break_)));
    }
    if (all || !current_.SameFlow(emitted_)) {
        QueueInbound(HandFlowRecord(current_));
    }
    if (all || !current_.SameChars(emitted_)) {
        QueueInbound(SpecialCharsRecord(current_));
    }
    // Updated when the records are queued, not when they leave, so the next change is compared
    // with the last one queued.
    emitted_ = current_;
    emittedValid_ = true;
}

void DriverPort::SetRealSpeed(bool on) {
    realSpeed_ = on;
    if (!on && paceTimer_ != 0) {
        loop_->CancelTimer(paceTimer_);
        paceTimer_ = 0;
    }
    // The line's clock starts again here, so time that passed under the old mode does not release
    // bytes.
    lineFreeAt_ = EventLoop::Clock::now();
    Forward();
}

void DriverPort::Forward() {
    // The one place that moves inbound_ on: records pass at once, data when its line time is over.
    if (phase_ != Phase::Open) {
        return;  // held until the open is accepted
    }
    const auto now = EventLoop::Clock::now();
    // The floor of 1 keeps a speed of 0 from dividing by zero. At 9600 baud and 10 bits a
    // character takes about 1.04 ms.
    const double charSeconds =
        current_.BitsPerCharacter() / std::max<std::uint32_t>(current_.baudRate, 1);
    while (!inbound_.empty()) {
        Inbound& head = inbound_.front();
        if (!head.isData) {
            EmitRecord(head.record);
            inbound_.pop_front();
            continue;
        }
        std::size_t count = head.dataSize;
        // A speed of 0 is the hang-up request of termios, not a line speed: nothing is paced.
        if (realSpeed_ && current_.baudRate != 0) {
            // A byte is passed on once the line would have carried it.
            const double elapsed = std::chrono::duration<double>(now - lineFreeAt_).count();
            // After 5.5 ms at 1.04 ms per character, 5 bytes are due. The lower bound of 0 matters
            // when lineFreeAt_ lies ahead of now, because a negative value must not reach the
            // unsigned cast.
            const auto due =
                static_cast<std::size_t>(std::max(0.0, std::floor(elapsed / charSeconds)));
            count = std::min(count, due);
            // Moves on by the time of the bytes sent and not to now: the 5 bytes use 5.21 ms, and
            // the remaining 0.29 ms count toward the next one.
            lineFreeAt_ += std::chrono::duration_cast<EventLoop::Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(count) * charSeconds));
        }
        if (count == 0) {
            break;
        }
        EmitData(inboundData_.Front().first(count));
        inboundData_.Drop(count);
        head.dataSize -= count;
        // The rest of this entry is not due yet, and records behind it must wait for it.
        if (head.dataSize > 0) {
            break;
        }
        inbound_.pop_front();
    }
    if (!inbound_.empty()) {
        // Entries are left over only when pacing held them back; a draining close finishes once
        // none is left.
        SchedulePacing();
    } else if (draining_) {
        FinishProgramClose();
    }
    if (!WantsProgramData()) {
        readingBlocked_ = true;
        if (side_ == Side::Face) {
            face_->Writable(false);
        }
    }
    Pump();
}

void DriverPort::SchedulePacing() {
    // One timer is enough, since Forward sends whatever is due by the time it fires.
    if (paceTimer_ != 0 || !realSpeed_ || current_.baudRate == 0) {
        return;
    }
    const double charSeconds =
        current_.BitsPerCharacter() / std::max<std::uint32_t>(current_.baudRate, 1);
    auto when = lineFreeAt_ + std::chrono::duration_cast<EventLoop::Clock::duration>(
                                  std::chrono::duration<double>(charSeconds));
    // At 115200 baud a 10 bit character takes about 0.087 ms; the timer waits 1 ms and Forward
    // then passes about 11 bytes together.
    when = std::max(when, EventLoop::Clock::now() + kPacingTick);
    std::weak_ptr<DriverPort> self = weak_from_this();
    paceTimer_ = loop_->AddTimer(when, [self] {
        if (auto port = self.lock()) {
            // Cleared first, because Forward may need to set the next timer and SchedulePacing
            // does nothing while one is noted.
            port->paceTimer_ = 0;
            port->Forward();
        }
    });
}

// ---- toward the program -----------------------------------------------------------------------

void DriverPort::DropLocked() {
    // Counts and discards the queued bytes, then completes the held writes as successes, so the
    // service is not left waiting for a program that will not read.
    dropped_ += toProgram_.Size();
    toProgram_.Clear();
    for (const PendingWrite& write : held_) {
        CompleteLocked(write);
        dropped_ += write.data.size();
    }
    held_.clear();
    heldBytes_ = 0;
}

void DriverPort::RefillFromHeldLocked() {
    while (!held_.empty() && toProgram_.Size() < kToProgramLimit) {
        PendingWrite write = std::move(held_.front());
        held_.pop_front();
        heldBytes_ -= write.data.size();
        toProgram_.Append(write.data);
        CompleteLocked(write);
    }
}

std::size_t DriverPort::TakeProgramBound(std::uint8_t* out, std::size_t max) {
    std::lock_guard guard(towardLock_);
    if (gate_ != Gate::Open) {
        return 0;  // bytes held for an open still waiting for its answer go once it is accepted
    }
    const std::size_t n = toProgram_.Take(out, max);
    // The bytes just taken make room, so held writes move up and complete here; this is what lets
    // a waiting sender continue.
    RefillFromHeldLocked();
    return n;
}

void DriverPort::PostProgramBoundLocked() {
    if (programBoundPosted_) {
        return;
    }
    // The loop runs what it is posted now after every task it has already taken, so the writes
    // it takes in this turn are written out with one call.
    std::weak_ptr<DriverPort> self = weak_from_this();
    programBoundPosted_ = WritingLoop().Post([self] {
        if (auto port = self.lock()) {
            port->NotifyProgramBound();
        }
    });
}

void DriverPort::NotifyProgramBound() {
    bool face = false;
    {
        std::lock_guard guard(towardLock_);
        // Cleared before the queue is checked, so bytes appended after this block post a new
        // notice. The gate may have closed since the post, hence the check below.
        programBoundPosted_ = false;
        if (gate_ != Gate::Open || toProgram_.Empty()) {
            return;
        }
        face = faceSide_;
    }
    // Runs after the lock is released, since fetching the bytes goes through TakeProgramBound,
    // which takes it again.
    if (!face) {
        writer_->Ready();
        return;
    }
    // The application face lives on the port's own loop.
    std::weak_ptr<DriverPort> self = weak_from_this();
    loop_->Post([self] {
        if (auto port = self.lock()) {
            port->FaceRoom();
        }
    });
}

// ---- the application face ---------------------------------------------------------------------

std::uint32_t DriverPort::FaceOpen() {
    if (removed_ || device_ == nullptr) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (phase_ != Phase::Idle) {
        return ERROR_ACCESS_DENIED;
    }
    // Keeps a program from opening the terminal while the face holds the port; Refuse and
    // BackToIdle undo it.
    terminal_->AllowOpens(false);
    Opened(Side::Face, ProcessId());
    return ERROR_SUCCESS;
}

void DriverPort::FaceLeave() {
    if (side_ == Side::Face) {
        ProgramClosed();
    }
}

bool DriverPort::FaceWrite(std::span<const std::uint8_t> data) {
    if (side_ == Side::Face) {
        ProgramData(data);
    }
    // Tells the face whether to go on writing, not whether this data was taken: what was just
    // passed in is queued even when the answer is false.
    return WantsProgramData();
}

void DriverPort::FaceSettings(const LineSettings& settings) {
    if (side_ == Side::Face) {
        ProgramSettings(settings);
    }
}

void DriverPort::FaceLines(bool dtr, bool rts, bool breakOn) {
    // Stored in any phase, because Accept takes the starting lines from here.
    faceDtr_ = dtr;
    faceRts_ = rts;
    if (side_ != Side::Face || phase_ != Phase::Open || draining_) {
        return;
    }
    if (breakOn != break_) {
        break_ = breakOn;
        // The break state travels inside the line control record, so a change of it sends that
        // record again.
        QueueInbound(LineControlRecord(LineControlByte(current_, break_)));
    }
    if (dtr != dtr_ || rts != rts_) {
        dtr_ = dtr;
        rts_ = rts;
        QueueLines();
    }
    Forward();
}

void DriverPort::FaceRoom() {
    if (side_ != Side::Face) {
        return;
    }
    std::uint8_t chunk[4096];
    for (;;) {
        // Takes no more than the face has room for, since bytes taken from the queue cannot be put
        // back. The loop ends when the face is full or TakeProgramBound has nothing to give.
        const std::size_t room = std::min(face_->Room(), sizeof(chunk));
        if (room == 0) {
            return;
        }
        const std::size_t n = TakeProgramBound(chunk, room);
        if (n == 0) {
            return;
        }
        face_->Receive(std::span<const std::uint8_t>(chunk, n));
    }
}

}  // namespace platform::driver
