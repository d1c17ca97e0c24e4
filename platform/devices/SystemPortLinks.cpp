/*
 * Each pass lists the serial devices, compares them with published_, withdraws the entries that
 * vanished or moved to another node, and publishes the rest as a link plus a registry value. Start
 * runs one pass itself, then hands an inotify descriptor and an eventfd to a thread that sleeps in
 * poll and runs a further pass after a change. Stop has to join that thread before it takes lock_,
 * because the thread takes the same lock in Refresh. Publish and Withdraw do not lock; they rely
 * on their caller holding lock_.
 */
#include "platform/devices/SystemPortLinks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/devices/DeviceIdentity.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/registry/Registry.h"

namespace platform::devices {

namespace {

namespace reg = platform::registry;

// A rename into or out of a watched folder adds or removes a name just as creation and deletion
// do. Writes and attribute changes are left out, so ordinary use of a port starts no pass.
constexpr std::uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

std::string LinkFolderOf(const DeviceRoots& roots) {
    return roots.portLinks.empty() ? FolderPath(Folder::PortLinks) : roots.portLinks;
}

std::uint32_t SetDeviceMapValue(const std::string& node, const std::string& comName) {
    reg::HKEY key = nullptr;
    std::uint32_t error = reg::CreateKey(reg::HKEY_LOCAL_MACHINE, driver::kSerialCommKey,
                                         reg::REG_OPTION_VOLATILE, reg::KEY_SET_VALUE, &key);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const std::vector<std::uint8_t> data = reg::EncodeString(comName);
    error =
        reg::SetValue(key, node, reg::REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
    reg::CloseKey(key);
    return error;
}

// The key is opened, not created, so a withdrawal cannot bring it into being; without the key
// there is no value to delete.
void DeleteDeviceMapValue(const std::string& node) {
    reg::HKEY key = nullptr;
    if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, driver::kSerialCommKey, reg::KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    reg::DeleteValue(key, node);
    reg::CloseKey(key);
}

// Reads what the watch has queued; true when something changed (or the queue overflowed).
bool DrainChanges(int changes) {
    // The records are not parsed: a pass rebuilds the whole list, so it only matters that
    // something arrived, and a burst of events ends in one pass.
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t got = read(changes, buffer, sizeof(buffer));
        if (got > 0) {
            changed = true;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // On the non-blocking descriptor an empty queue makes read fail with EAGAIN, which is the
        // usual way out of the loop.
        return changed;
    }
}

}  // namespace

// links_ has to be built from roots_, since the parameter is already moved from by then; this
// works because roots_ is declared before links_.
SystemPortLinks::SystemPortLinks(DeviceRoots roots, NameHeld held, std::string comNumberTableKey)
    : roots_(std::move(roots)),
      held_(std::move(held)),
      links_(LinkFolderOf(roots_)),
      numbers_(std::move(comNumberTableKey)) {}

SystemPortLinks::~SystemPortLinks() {
    Stop();
}

std::uint32_t SystemPortLinks::Start() {
    // follower_ and stopFd_ are used outside lock_, so Start and Stop must not run at the same
    // time.
    if (follower_.joinable()) {
        return ERROR_SUCCESS;
    }
    // The watch comes first, so that no device that arrives during the first pass goes unseen.
    const int changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::uint32_t error = changes >= 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    if (changes >= 0) {
        // /dev gets a node for every device that comes; the class folder serves trees whose
        // sysfs is a plain folder (a test's).
        for (const std::string& folder : {roots_.dev, roots_.sysfs + "/class/tty"}) {
            if (inotify_add_watch(changes, folder.c_str(), kWatchedChanges) < 0 &&
                folder == roots_.dev) {
                error = ErrorFromErrno(errno);
            }
        }
    }
    Refresh();
    if (error != ERROR_SUCCESS) {
        if (changes >= 0) {
            close(changes);
        }
        return error;
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        error = ErrorFromErrno(errno);
        close(changes);
        return error;
    }
    // Until the thread exists this function owns the inotify descriptor; afterwards Follow closes
    // it. On failure stopFd_ goes back to -1 so that Stop does not close it a second time.
    try {
        follower_ = std::thread(&SystemPortLinks::Follow, this, changes, stopFd_);
    } catch (const std::system_error& failure) {
        close(changes);
        close(stopFd_);
        stopFd_ = -1;
        return ErrorFromErrno(failure.code().value());
    }
    return ERROR_SUCCESS;
}

void SystemPortLinks::Stop() {
    if (follower_.joinable()) {
        // The eventfd stays readable once written, so the signal is not lost when the thread is in
        // the middle of a pass.
        const std::uint64_t one = 1;
        while (write(stopFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        follower_.join();
    }
    // Closed only after the join, because the thread's poll uses this descriptor until it ends.
    if (stopFd_ >= 0) {
        close(stopFd_);
        stopFd_ = -1;
    }
    std::lock_guard guard(lock_);
    for (const auto& [comName, node] : published_) {
        Withdraw(comName, node);
    }
    published_.clear();
}

void SystemPortLinks::Follow(int changes, int stop) {
    for (;;) {
        pollfd waits[2] = {{changes, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The stop is looked at before the changes, so queued events cannot start another pass
        // during shutdown.
        if (waits[1].revents != 0) {
            break;
        }
        if (DrainChanges(changes)) {
            Refresh();
        }
    }
    close(changes);
}

void SystemPortLinks::Refresh() {
    std::lock_guard guard(lock_);
    std::map<std::string, std::string> present;
    for (const SerialDevice& device : ListSerialDevices(roots_, numbers_)) {
        DeviceIdentity identity;
        // The identity itself is not used; success shows that the node exists. A device listed
        // before its node appears is skipped here and picked up by the pass that the node's
        // creation starts.
        if (!device.own && !device.portName.empty() &&
            IdentifyDevice(device.devicePath, identity) == ERROR_SUCCESS) {
            present.emplace(device.portName, device.devicePath);
        }
    }
    // Withdrawals come before publications. If COM2 moves from ttyUSB0 to ttyUSB1, the old link
    // must go first, or Publish would find COM2 leading to another node and refuse it.
    for (auto at = published_.begin(); at != published_.end();) {
        const auto now = present.find(at->first);
        if (now != present.end() && now->second == at->second) {
            ++at;
            continue;
        }
        Withdraw(at->first, at->second);
        at = published_.erase(at);
    }
    for (const auto& [comName, node] : present) {
        if (Publish(comName, node)) {
            published_[comName] = node;
        }
    }
}

bool SystemPortLinks::Publish(const std::string& comName, const std::string& node) {
    if (held_ && held_(comName)) {
        // Taken over for a while: the name is left to its holder, and a port already published
        // stays published.
        return published_.count(comName) != 0;
    }
    std::string target;
    const std::uint32_t read = links_.Read(comName, target);
    // A link that already leads to this node is adopted: it enters published_ and is removed later
    // like one made here.
    if (read == ERROR_SUCCESS && target != node) {
        return false;  // somebody else's name
    }
    if (read != ERROR_SUCCESS) {
        if (links_.Ensure() != ERROR_SUCCESS || links_.CreateNew(comName, node) != ERROR_SUCCESS) {
            return false;  // made by somebody else meanwhile, or not to be made now
        }
    }
    if (published_.count(comName) == 0) {
        SetDeviceMapValue(node, comName);
    }
    return true;
}

void SystemPortLinks::Withdraw(const std::string& comName, const std::string& node) {
    // A name held by someone else does not lead to the node now, so it stays.
    links_.RemoveIfTarget(comName, node);
    // The value is named by the node, not the COM name, so it goes even when the link stays with a
    // new holder.
    DeleteDeviceMapValue(node);
}

std::map<std::string, std::string> SystemPortLinks::Published() const {
    std::lock_guard guard(lock_);
    return published_;
}

}  // namespace platform::devices
