"""The terminal programs of bench/habits/run: a login prompt on the line, line editing, and
pyserial's exclusive open.

    terminal.py agetty LINK PEER STARTS RECONNECTS LOG
    terminal.py cooked LINK PEER
    terminal.py exclusive LINK

Each prints one line of results.
"""
import argparse
import os
import signal
import subprocess
import sys
import termios
import time

import serial

import habitslib

AGETTY = "/usr/sbin/agetty"
# How long a login prompt or an answer may take to arrive, in seconds.
ANSWER_SECONDS = 5


def tty_name(link):
    """The name agetty is given: the terminal the link leads to, relative to /dev."""
    return os.path.relpath(os.path.realpath(link), "/dev")


class Getty:
    """agetty on the terminal LINK leads to now, in a session of its own; ended when left."""

    def __init__(self, link, log):
        self.name = tty_name(link)
        log.write(("agetty on %s\n" % self.name).encode())
        log.flush()
        self.process = subprocess.Popen(
            [AGETTY, "-L", "115200", self.name, "vt100"], start_new_session=True,
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.started = time.monotonic()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=10)

    def alive(self):
        return self.process.poll() is None


class Peer:
    """The program at the other end: opens the line and keeps what it read in the log."""

    def __init__(self, link, log=None):
        self.fd = habitslib.open_line(link)
        self.log = log

    def __enter__(self):
        return self

    def __exit__(self, *_):
        os.close(self.fd)

    def expect(self, wanted):
        try:
            got = habitslib.read_until(self.fd, wanted, ANSWER_SECONDS)
        except EOFError as error:
            got = ("[hung up: %s]" % error).encode()
        if self.log:
            self.log.write(b"read: " + repr(got).encode() + b"\n")
            self.log.flush()
        return wanted in got

    def read_for(self, seconds):
        """Everything that arrives within SECONDS."""
        deadline = time.monotonic() + seconds
        got = b""
        try:
            while time.monotonic() < deadline:
                got += habitslib.read_some(self.fd, deadline - time.monotonic())
        except EOFError:
            got += b"[hung up]"
        return got

    def send(self, data):
        return habitslib.write_all(self.fd, data)


def agetty_start(link, peer_link, log):
    """One start: (alive after 5 s, prompt seen, user name answered with Password:)."""
    with Peer(peer_link, log) as peer, Getty(link, log) as getty:
        prompt = peer.expect(b"login:")
        time.sleep(max(0.0, getty.started + 5 - time.monotonic()))
        alive = getty.alive()
        password = peer.send(b"probe\r") and peer.expect(b"Password:")
        return alive, prompt, password


def agetty_reconnects(link, peer_link, count, log):
    """agetty once, then COUNT programs at the other end in turn that each send a CR: how many saw
    the prompt again."""
    seen = 0
    with Getty(link, log):
        with Peer(peer_link, log) as peer:
            peer.expect(b"login:")
        for _ in range(count):
            with Peer(peer_link, log) as peer:
                seen += peer.send(b"\r") and peer.expect(b"login:")
    return seen


def agetty(args):
    with open(args.log, "ab") as log:
        results = []
        for _ in range(args.starts):
            try:
                results.append(agetty_start(args.link, args.peer, log))
            except OSError as error:
                log.write(("start failed: %s\n" % error).encode())
                results.append((False, False, False))
        try:
            reconnects = agetty_reconnects(args.link, args.peer, args.reconnects, log)
        except OSError as error:
            log.write(("reconnects failed: %s\n" % error).encode())
            reconnects = 0
    alive, prompt, password = (sum(result[i] for result in results) for i in range(3))
    print("alive %d of %d, login: %d of %d, Password: %d of %d, reconnects %d of %d"
          % (alive, args.starts, prompt, args.starts, password, args.starts, reconnects,
             args.reconnects))
    return 0


def cooked_reader(args):
    """Turns on line editing the classic way and reads one line."""
    fd = os.open(args.link, os.O_RDWR | os.O_NOCTTY)
    attributes = termios.tcgetattr(fd)
    attributes[3] |= termios.ICANON | termios.ECHO | termios.ECHOE
    attributes[0] |= termios.ICRNL
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    now = termios.tcgetattr(fd)
    print("erase character %r, c_lflag %#o, c_iflag %#o after the change"
          % (now[6][termios.VERASE], now[3], now[0]), file=sys.stderr)
    print("ready", flush=True)
    try:
        print(repr(habitslib.read_some(fd, ANSWER_SECONDS)), flush=True)
    except EOFError as error:
        print("hung up (%s)" % error, flush=True)
    return 0


def cooked(args):
    with Peer(args.peer) as peer:
        reader = subprocess.Popen([sys.executable, __file__, "cooked-reader", args.link],
                                  stdout=subprocess.PIPE, text=True)
        try:
            if reader.stdout.readline().strip() != "ready":
                print("the reader did not get ready")
                return 1
            peer.send(b"hel\x7flo\r")
            echoed = peer.read_for(1.0)
            read = reader.stdout.readline().strip() or "nothing"
        finally:
            reader.kill()
            reader.wait(timeout=10)
    print("read %s, echoed %r" % (read, echoed))
    return 0


def try_exclusive(link):
    """Opens LINK with exclusive=True: refused, opened, or opened but hung up."""
    try:
        port = serial.Serial(link, exclusive=True, timeout=0.3)
    except (serial.SerialException, OSError):
        return "refused"
    try:
        port.read(1)
        return "opened"
    except serial.SerialException:
        return "opened, hung up"
    finally:
        port.close()


def exclusive_open(args):
    print(try_exclusive(args.link))
    return 0


def exclusive(args):
    first = serial.Serial(args.link, exclusive=True, timeout=0.3)
    try:
        other = subprocess.run([sys.executable, __file__, "exclusive-open", args.link],
                               capture_output=True, text=True, timeout=20).stdout.strip()
        same = try_exclusive(args.link)
        try:
            first.read(1)
            kept = "kept"
        except serial.SerialException:
            kept = "hung up"
    finally:
        first.close()
    print("other process: %s; same process: %s; first: %s" % (other or "no answer", same, kept))
    return 0


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("agetty")
    for name in ("link", "peer"):
        command.add_argument(name)
    command.add_argument("starts", type=int)
    command.add_argument("reconnects", type=int)
    command.add_argument("log")
    command.set_defaults(handler=agetty)
    command = commands.add_parser("cooked")
    command.add_argument("link")
    command.add_argument("peer")
    command.set_defaults(handler=cooked)
    for name, handler in (("cooked-reader", cooked_reader), ("exclusive", exclusive),
                          ("exclusive-open", exclusive_open)):
        command = commands.add_parser(name)
        command.add_argument("link")
        command.set_defaults(handler=handler)
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
