#include "platform/driver/PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/errors.h"
#include "platform/rights.h"

namespace platform::driver {

namespace {

bool SetPacketMode(int master, bool on) {
    int value = on ? 1 : 0;
    return ioctl(master, TIOCPKT, &value) == 0;
}

// The port devices' group, looked up once per process: every plugged port asks for it, and
// reading the group database for each one costs more than the rest of the plug.
std::optional<std::uint32_t> DialoutGroup() {
    static const std::optional<std::uint32_t> dialout = PortDeviceGroup();
    return dialout;
}

void SetOwnerAndMode(const std::string& slave) {
    // A serial device's owner and mode: group dialout, 0660, where that group exists and may be
    // given; else only the owner keeps access.
    mode_t mode = 0600;
    const std::optional<std::uint32_t> dialout = DialoutGroup();
    if (dialout &&
        chown(slave.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*dialout)) == 0) {
        mode = 0660;
    }
    chmod(slave.c_str(), mode);
}

int OpenPeer(int master) {
    return ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::unique_ptr<PtyPair> PtyPair::Create(const PtyInstance& ptys, SlaveWatches& watches,
                                         const TermiosImage& settings, Handler handler,
                                         std::uint32_t& error) {
    std::unique_ptr<PtyPair> pair(new PtyPair(watches, std::move(handler)));
    error = ptys.OpenPair(&pair->master_, &pair->slave_);
    if (error != ERROR_SUCCESS) {
        return nullptr;
    }
    int peer = -1;
    if (!WriteTermios(pair->master_, settings) || !SetPacketMode(pair->master_, true) ||
        // Primed before it is watched: the hang-up flag is meaningful from here on.
        (peer = OpenPeer(pair->master_)) < 0) {
        error = ErrorFromErrno(errno);
        return nullptr;
    }
    close(peer);
    pair->scanMaster_ =
        std::make_shared<const Descriptor>(fcntl(pair->master_, F_DUPFD_CLOEXEC, 0));
    SetOwnerAndMode(pair->slave_);
    PtyPair* raw = pair.get();
    pair->watch_ = watches.Add(
        pair->slave_, [raw](SlaveEvent event) { raw->OnEvent(event); }, error);
    if (pair->watch_ < 0) {
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return pair;
}

PtyPair::~PtyPair() {
    if (watch_ >= 0) {
        watches_.Remove(watch_);
    }
    if (master_ >= 0) {
        close(master_);  // a program that still has the slave reads end of file
    }
}

bool PtyPair::SlaveOpenOn(int master) {
    pollfd entry{master, 0, 0};
    return poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
}

bool PtyPair::Unread() const {
    pollfd entry{master_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

bool PtyPair::Controlling() const {
    pid_t session = 0;
    return ioctl(master_, TIOCGSID, &session) == 0;
}

void PtyPair::SetLocked(bool locked) {
    int value = locked ? 1 : 0;
    if (locked != locked_ && ioctl(master_, TIOCSPTLCK, &value) == 0) {
        locked_ = locked;
    }
}

void PtyPair::WriteSettings(const TermiosImage& image) const {
    TermiosImage now;
    if (ReadTermios(master_, now) && now == image) {
        return;
    }
    WriteTermios(master_, image);
}

void PtyPair::FlushTowardSlave() {
    // Written bytes wait in the slave's flip buffer before its line discipline takes them: the
    // master's output flush drops the former, the slave's input flush the latter. The flush
    // would tell the master of itself in packet mode: packet mode is off meanwhile.
    SetPacketMode(master_, false);
    ioctl(master_, TCFLSH, TCOFLUSH);
    const int peer = OpenPeer(master_);
    if (peer >= 0) {
        ++ownOpens_;
        ++ownCloses_;
        FlushInput(peer);
        close(peer);
    }
    ioctl(master_, TCFLSH, TCOFLUSH);
    SetPacketMode(master_, true);
}

std::vector<std::uint8_t> PtyPair::TakeTowardSlave() {
    std::vector<std::uint8_t> taken;
    const int peer = OpenPeer(master_);
    if (peer < 0) {
        return taken;
    }
    ++ownOpens_;
    ++ownCloses_;
    // The line discipline's read pushes what still waits on its way in before it answers.
    std::uint8_t buffer[4096];
    ssize_t n = 0;
    while ((n = read(peer, buffer, sizeof(buffer))) > 0) {
        taken.insert(taken.end(), buffer, buffer + n);
    }
    close(peer);
    return taken;
}

std::uint64_t PtyPair::Discard() {
    std::uint64_t count = 0;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0) {
            return count;
        }
        if (buffer[0] == 0) {
            count += static_cast<std::uint64_t>(n - 1);
        }
    }
}

void PtyPair::OnEvent(SlaveEvent event) {
    switch (event) {
        case SlaveEvent::Overflow:
            // The count starts again from what the kernel says now.
            ownOpens_ = 0;
            ownCloses_ = 0;
            programOpens_ = SlaveOpen() ? 1 : 0;
            break;
        case SlaveEvent::Opened:
            if (ownOpens_ > 0) {
                --ownOpens_;
                return;
            }
            ++programOpens_;
            break;
        case SlaveEvent::Closed:
            if (ownCloses_ > 0 && ownOpens_ == 0) {
                --ownCloses_;
                return;
            }
            // Two closes in a row can come as one event: once nobody has the slave (the
            // kernel's word) none is left, and while somebody does, one is.
            programOpens_ = SlaveOpen() ? std::max(programOpens_ - 1, 1) : 0;
            break;
    }
    handler_(*this, event);
}

}  // namespace platform::driver
