"""What the helpers of bench/habits/run share: opening a serial line as a terminal program does,
reading with a deadline, and the small files the run script and the helpers signal each other with.
Every wait has a deadline."""
import os
import select
import time


def open_line(link, flags=os.O_RDWR):
    """Opens a serial line without making it the controlling terminal; non-blocking."""
    return os.open(link, flags | os.O_NOCTTY | os.O_NONBLOCK)


def read_some(fd, seconds):
    """What arrives within SECONDS (at most one read); b"" when nothing did. Raises EOFError when
    the line reads end of file or was hung up (EIO)."""
    ready, _, _ = select.select([fd], [], [], max(seconds, 0))
    if not ready:
        return b""
    try:
        data = os.read(fd, 65536)
    except BlockingIOError:
        return b""
    except OSError as error:
        raise EOFError(str(error)) from error
    if not data:
        raise EOFError("end of file")
    return data


def read_until(fd, wanted, seconds):
    """Reads until WANTED has arrived or SECONDS have passed; everything read."""
    deadline = time.monotonic() + seconds
    got = b""
    while wanted not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        got += read_some(fd, left)
    return got


def write_all(fd, data, seconds=5):
    """Writes everything, waiting for room up to SECONDS; False when it could not."""
    deadline = time.monotonic() + seconds
    while data:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        _, ready, _ = select.select([], [fd], [], left)
        if not ready:
            continue
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            continue
    return True


def touch(path):
    with open(path, "w", encoding="ascii"):
        pass


def wait_for_path(path, seconds):
    """True once PATH exists, False when SECONDS passed first."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def percentile(values, fraction):
    """The value below which FRACTION of the sorted VALUES lie (nearest rank)."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(0, min(len(ordered) - 1, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[rank]
