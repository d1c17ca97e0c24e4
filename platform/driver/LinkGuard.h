// The link guard: a small child process that outlives the service by a moment and removes the
// service's COM links from the port-link folder when the service ends for any reason (a crash
// or kill -9 included), so that a link never leads to a pseudo-terminal the service no longer
// owns.
//
// The service starts it first thing, before any thread of its own exists, and arms it once the
// service owns the folder (its driver session has swept it and makes links there); a service
// that ends before that (a second instance that finds the first one running) leaves the folder
// alone. The child closes every descriptor it inherited but the service's instance lock, which it
// holds until it ends (so that neither a new start nor qmzelksrv --remove-links touches the folder
// while it may still sweep it), keeps the service's blocked signals
// blocked (a stop signal to the whole group leaves it to finish its work), watches the service
// through a process descriptor (and the end of the arming pipe besides) and, once the service
// has gone, removes the service's links (RemoveServiceLinks). Then it ends.
//
// A guard that ends while the service still runs (killed on its own) is noticed by the service's
// keeper, which starts and arms a new one, or reports that the service runs without one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

namespace platform::driver {

// Forks the guard for the calling process and the given port-link folder; the guard's process
// id, or -1 when it could not be started (errno says why; the service runs without it).
// instanceLock is the descriptor of the service's instance lock (InstanceLock::Descriptor), which
// the guard keeps open until it ends; -1 for none.
// A guard started later, from a thread (a replacement), cannot trust what it inherits of the
// service's registry: it leaves the machine's serial ports' links (which lead to their own
// devices, and which the next start makes again) and removes the rest.
pid_t StartLinkGuard(const std::string& linkFolder, int instanceLock, bool replacement = false);

// What the guard removes once the service has gone: what a new start would sweep (links to
// pseudo-terminals, links that lead nowhere, temporary links), the aliases of overlapped ports,
// and the COM links the device layer gave the machine's serial ports (as the device map records
// them, each while it still leads to its node). Other links stay.
void RemoveServiceLinks(const std::string& linkFolder, bool systemLinks = true);

// Tells the guard that the folder is this process's now (and every guard started later). Does
// nothing without a guard, and after the first call.
void ArmLinkGuard();

// In the service: watches its guard on one thread of its own. A guard that ends is reaped, a new
// one is started for the same folder and instance lock (armed when the first one was) and the
// report says so; when
// none can be started it says that the service runs without one. The destructor ends the watch.
class LinkGuardKeeper {
public:
    using Report = std::function<void(const std::string& line)>;

    LinkGuardKeeper(pid_t guard, std::string linkFolder, int instanceLock, Report report);
    ~LinkGuardKeeper();
    LinkGuardKeeper(const LinkGuardKeeper&) = delete;
    LinkGuardKeeper& operator=(const LinkGuardKeeper&) = delete;

private:
    void Watch(pid_t guard);

    const std::string linkFolder_;
    const int instanceLock_;
    const Report report_;
    int stop_ = -1;  // an eventfd, written by the destructor
    std::thread thread_;
};

}  // namespace platform::driver
