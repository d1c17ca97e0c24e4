// The link guard: a small child process that outlives the service by a moment and removes the
// service's COM links from the port-link folder when the service ends for any reason (a crash
// or kill -9 included), so that a link never leads to a pseudo-terminal the service no longer
// owns.
//
// The service starts it first thing, before any thread of its own exists, and arms it once the
// service owns the folder (its driver session has swept it and makes links there); a service
// that ends before that (a second instance that finds the first one running) leaves the folder
// alone. The child closes every descriptor it inherited, keeps the service's blocked signals
// blocked (a stop signal to the whole group leaves it to finish its work), watches the service
// through a process descriptor (and the end of the arming pipe besides) and, once the service
// has gone, removes the service's links (RemoveServiceLinks). Then it ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::driver {

// Forks the guard for the calling process and the given port-link folder; the guard's process
// id, or -1 when it could not be started (errno says why; the service runs without it).
pid_t StartLinkGuard(const std::string& linkFolder);

// What the guard removes once the service has gone: what a new start would sweep (links to
// pseudo-terminals, links that lead nowhere, temporary links), the aliases of overlapped ports,
// and the COM links the device layer gave the machine's serial ports (as the device map records
// them, each while it still leads to its node). Other links stay.
void RemoveServiceLinks(const std::string& linkFolder);

// Tells the guard that the folder is this process's now. Does nothing without a guard, and
// after the first call.
void ArmLinkGuard();

}  // namespace platform::driver
