"""A test fixture's habit on a loopback: two short sessions that write four bytes and close, then
one that writes a line and reads a line back, as fast as pyserial goes. Exits 0 when every open
succeeded, no session was hung up and each reading session got its own line back (at the end of
what it read) and at least FLOOR of them read exactly their own line, nothing before it; prints
how many did.

    short_sessions.py LINK ROUNDS [FLOOR]
"""
import sys

import serial


def main():
    link, rounds = sys.argv[1], int(sys.argv[2])
    floor = int(sys.argv[3]) if len(sys.argv) > 3 else 0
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
    if own < floor:
        print("%d rounds, only %d read only their own line (fewer than %d)" % (rounds, own, floor))
        return 1
    print("ok: %d rounds, %d read only their own line" % (rounds, own))
    return 0


if __name__ == "__main__":
    sys.exit(main())
