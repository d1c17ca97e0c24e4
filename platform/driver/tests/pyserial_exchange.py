"""Opens a Tandemix COM link with pyserial and exchanges a line with the other end."""
import sys

import serial


def main():
    port = serial.Serial(sys.argv[1], 115200, timeout=5)
    port.write(b"ping from pyserial\n")
    line = port.readline()
    port.close()
    if line != b"pong from the face\n":
        print("unexpected answer: %r" % line)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
