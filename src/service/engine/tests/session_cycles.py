"""Opens and closes a loopback's COM link with pyserial as fast as it can, each session writing
its own text and reading its echo; every third one also leaves an echo unread. Prints one line
and exits 0 when every session read its own echo and nothing else.

    session_cycles.py LINK CYCLES [UID GID]   (UID GID: run as that user, in that group)
"""
import os
import sys

import serial


def main():
    link, cycles = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 4:
        os.setgroups([int(sys.argv[4])])
        os.setgid(int(sys.argv[4]))
        os.setuid(int(sys.argv[3]))
    wrong = []
    for cycle in range(cycles):
        text = b"cycle %07d;" % cycle
        try:
            port = serial.Serial(link, 115200, timeout=2)
        except serial.SerialException as error:
            print("cycle %d: open failed: %s" % (cycle, error))
            return 1
        port.write(text)
        echo = port.read(len(text))
        if echo != text:
            wrong.append((cycle, echo))
        if cycle % 3 == 2:
            port.write(b"leftover")
        port.close()
    if wrong:
        print("%d of %d cycles read another's bytes, first: %r" % (len(wrong), cycles, wrong[:3]))
        return 1
    print("ok: %d cycles" % cycles)
    return 0


if __name__ == "__main__":
    sys.exit(main())
