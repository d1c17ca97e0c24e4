"""The line programs of bench/habits/run: a reader that keeps what arrives, a responder that answers
each line, and the counts of what arrived.

    lines.py collect LINK OUT READY STOP [--idle S] [--limit S]
    lines.py respond LINK LOG READY STOP [--idle S] [--limit S]
    lines.py count FILE FORMAT N          lines FORMAT % i for i in 1..N that arrived
    lines.py records FILE N               sequence numbers 1..N: missing, repeated, out of order

collect and respond open LINK, create READY, and end once STOP exists and nothing arrived for the
idle time (or at the limit); they exit 3 when the line was hung up on them.
"""
import argparse
import os
import sys
import time

import habitslib


class Watch:
    """The end condition of a reading program: the stop file and the idle time, or the limit."""

    def __init__(self, stop, idle, limit):
        self.stop, self.idle = stop, idle
        self.deadline = time.monotonic() + limit
        self.last = time.monotonic()
        self.stop_seen = None

    def arrived(self):
        self.last = time.monotonic()

    def over(self):
        now = time.monotonic()
        if now > self.deadline:
            return True
        if self.stop_seen is None and os.path.exists(self.stop):
            self.stop_seen = now
        return self.stop_seen is not None and now - max(self.last, self.stop_seen) >= self.idle


def read_loop(args, handle):
    """Opens the line, signals READY and gives HANDLE what arrives until the watch ends."""
    fd = habitslib.open_line(args.link)
    habitslib.touch(args.ready)
    watch = Watch(args.stop, args.idle, args.limit)
    try:
        while not watch.over():
            data = habitslib.read_some(fd, 0.05)
            if data:
                watch.arrived()
                handle(fd, data)
    except EOFError as error:
        print("hung up: %s" % error, file=sys.stderr)
        return 3
    finally:
        os.close(fd)
    return 0


def collect(args):
    with open(args.out, "wb") as out:
        def keep(_fd, data):
            out.write(data)
            out.flush()

        return read_loop(args, keep)


def respond(args):
    pending = [b""]
    with open(args.out, "wb") as log:
        def answer(fd, data):
            log.write(data)
            log.flush()
            pending[0] += data
            *complete, pending[0] = pending[0].split(b"\n")
            for line in complete:
                habitslib.write_all(fd, b"re: " + line.rstrip(b"\r") + b"\n")

        return read_loop(args, answer)


def text_lines(path):
    with open(path, "rb") as source:
        return [line.rstrip(b"\r").decode("latin-1") for line in source.read().split(b"\n")]


def count(args):
    seen = set(text_lines(args.file))
    print(sum(1 for i in range(1, args.n + 1) if args.format % i in seen))
    return 0


def records(args):
    numbers, garbled = [], 0
    for line in text_lines(args.file):
        if line.isdigit():
            numbers.append(int(line))
        elif line:
            garbled += 1
    distinct = set(numbers)
    missing = sum(1 for i in range(1, args.n + 1) if i not in distinct)
    out_of_order = sum(1 for before, after in zip(numbers, numbers[1:]) if after < before)
    print("missing=%d repeated=%d out_of_order=%d garbled=%d"
          % (missing, len(numbers) - len(distinct), out_of_order, garbled))
    return 0


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    for name, handler in (("collect", collect), ("respond", respond)):
        command = commands.add_parser(name)
        command.add_argument("link")
        command.add_argument("out")
        command.add_argument("ready")
        command.add_argument("stop")
        command.add_argument("--idle", type=float, default=1.0)
        command.add_argument("--limit", type=float, default=120.0)
        command.set_defaults(handler=handler)
    command = commands.add_parser("count")
    command.add_argument("file")
    command.add_argument("format")
    command.add_argument("n", type=int)
    command.set_defaults(handler=count)
    command = commands.add_parser("records")
    command.add_argument("file")
    command.add_argument("n", type=int)
    command.set_defaults(handler=records)
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
