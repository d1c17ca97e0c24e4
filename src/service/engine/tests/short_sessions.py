"""A test fixture's habit on a loopback: two short sessions that write four bytes and close, then
one that writes a line and reads a line back, as fast as pyserial goes. Exits 0 when every open
succeeded, no session was hung up and each reading session got its own line back (at the end of
what it read); prints how many read exactly their own line.

    short_sessions.py LINK ROUNDS
"""
import sys

import serial


def main():
    link, rounds = sys.argv[1], int(sys.argv[2])
    own = 0
    for number in range(rounds):
        try:
            for chunk in (b"1234", b"5678"):
                port = serial.Serial(link)
                port.write(chunk)
                port.close()
            port = serial.Serial(link, timeout=10)
            port.write(b"X\n")
            line = port.readline()
            port.close()
        except (serial.SerialException, OSError) as error:
            print("round %d: %s" % (number, error))
            return 1
        if not line.endswith(b"X\n"):
            print("round %d read %r" % (number, line))
            return 1
        own += line == b"X\n"
    print("ok: %d rounds, %d read only their own line" % (rounds, own))
    return 0


if __name__ == "__main__":
    sys.exit(main())
