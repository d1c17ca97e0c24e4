// Where a port's loop stands among the machine's threads. An open of a port is heard of only
// after it happened (inotify), and until the loop has moved the link on, a program that opens the
// port again lands on the pair the session before it had, and reads what was sent toward that
// one. The loop's wake-up is what keeps that moment short: under the normal scheduler a loop woken
// onto a CPU where a program computes waits for that program's time slice (milliseconds; a
// pyserial program opens, writes and closes in a tenth of one). A port loop therefore asks for
// the lowest real-time priority: woken, it runs at once, and its turns are short, since every
// wait is in epoll. The threads it starts run at the normal priority. A process without the right
// to it (neither root nor a real-time limit above 0, RLIMIT_RTPRIO) keeps the normal priority.
#pragma once

namespace platform::driver {

// Puts the calling thread first in, first out at the lowest real-time priority, the threads it
// creates from then on at the normal one; false, with the thread as it was, when the process may
// not.
bool RunAheadOfPrograms();

}  // namespace platform::driver
