// What the C probe (ApiProbe.c) prints for its session against a service: a pair 5-6 added,
// listed and removed, with the events between. The fake-service and real-service tests both
// expect it.
#pragma once

namespace tandemix::testing {

inline constexpr char kProbeSession[] =
    "text 38 There is no such port (or ports pair).\n"
    "before init 3\n"
    "init 0\n"
    "add 1 0\n"
    "event 1 5 6 1\n"
    "list 1 1\n"
    "pair 5 6\n"
    "remove 1 0\n"
    "event 1 5 6 1\n";

}  // namespace tandemix::testing
