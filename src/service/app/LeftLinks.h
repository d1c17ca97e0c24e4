// What the systemd unit runs after the service has stopped (qmzelksrv --remove-links): the COM
// links a service killed together with its guard leaves behind go, as the guard would have removed
// them (RemoveServiceLinks): the links to the service's pseudo-terminals, the aliases of
// overlapped ports and the links of the machine's serial ports. While a service or its guard
// holds the root's instance lock nothing is touched: the links are theirs.
#pragma once

inline constexpr const char* kRemoveLinksOption = "--remove-links";

// 0 when the folder was swept; 1, with the reason on standard error, when the root's instance
// lock is held or cannot be taken.
int RemoveLinksLeftBehind();
