"""The first byte of a new session on a loopback: open, write one byte, read its echo, close, again.

    sessions.py first-byte LINK COUNT GAP_MS

Prints the time from the write to the echo (median, p90, max in ms) and the sessions whose echo did
not come within a second, that read something else first, or whose open failed.
"""
import argparse
import os
import sys
import time

import habitslib

ECHO_SECONDS = 1.0


def one_session(link, byte):
    """The milliseconds until the echo came, or "lost", "stale" or "open failed"."""
    try:
        fd = habitslib.open_line(link)
    except OSError:
        return "open failed"
    try:
        start = time.monotonic()
        if not habitslib.write_all(fd, byte, ECHO_SECONDS):
            return "lost"
        got = habitslib.read_until(fd, byte, ECHO_SECONDS)
        elapsed = (time.monotonic() - start) * 1000
    except EOFError:
        return "lost"
    finally:
        os.close(fd)
    if not got.endswith(byte):
        return "lost" if byte not in got else "stale"
    return "stale" if len(got) > 1 else elapsed


def first_byte(args):
    times, failed = [], {"lost": 0, "stale": 0, "open failed": 0}
    for number in range(args.count):
        result = one_session(args.link, bytes([0x21 + number % 90]))
        if isinstance(result, str):
            failed[result] += 1
        else:
            times.append(result)
        if args.gap_ms:
            time.sleep(args.gap_ms / 1000)
    figures = "median %.2f, p90 %.2f, max %.2f ms" % (
        habitslib.percentile(times, 0.5), habitslib.percentile(times, 0.9),
        max(times, default=float("nan")))
    print("%s; %s" % (figures, ", ".join("%s %d" % item for item in failed.items())))
    return 0


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("first-byte")
    command.add_argument("link")
    command.add_argument("count", type=int)
    command.add_argument("gap_ms", type=float)
    command.set_defaults(handler=first_byte)
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
