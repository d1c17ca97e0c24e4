"""The load programs of bench/habits/run: what a port's subject holds while programs open a port
over and over, a one-byte ping-pong, a reopening loop, a CPU-bound program, and the subject's
threads.

    load.py sample OUT PHASE STOP PID...     every 50 ms: "<phase> <masters> <kernel.pty.nr>"
    load.py levels SAMPLES NAME              from phases NAME-before, NAME-during, NAME-after
    load.py pingpong LINK SECONDS            one byte out, its echo back, again
    load.py echo LINK SECONDS                sends back what arrives
    load.py reopen LINK SECONDS              open, close, again
    load.py hogs SECONDS [CPU...]            CPU-bound on each CPU in turn (all it may use):
                                             "<cpu> <share>" (CPU time over wall time)
    load.py shares HOGS CPU                  from hogs' lines: the lowest, the median, CPU's
    load.py threads PID...                   real-time threads, threads kept to fewer CPUs
    load.py threads-watch SECONDS PID...     the most of each, sampled every 0.5 s

PIDs are the processes that hold the ports' pseudo-terminals (the service, or socat).
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys
import time

import habitslib

SAMPLE_SECONDS = 0.05
# The longest a sampler runs when nobody stops it.
SAMPLE_LIMIT_SECONDS = 1800
ECHO_SECONDS = 1.0


def masters(pid):
    """How many pseudo-terminal masters (descriptors on a ptmx) PID holds."""
    folder = "/proc/%d/fd" % pid
    held = 0
    try:
        names = os.listdir(folder)
    except OSError:
        return 0
    for name in names:
        try:
            held += os.readlink(os.path.join(folder, name)).endswith("ptmx")
        except OSError:
            continue
    return held


def pty_nr():
    with open("/proc/sys/kernel/pty/nr", encoding="ascii") as source:
        return int(source.read())


def read_phase(path):
    try:
        with open(path, encoding="ascii") as source:
            return source.read().strip() or "none"
    except OSError:
        return "none"


def sample(args):
    deadline = time.monotonic() + SAMPLE_LIMIT_SECONDS
    with open(args.out, "w", encoding="ascii") as out:
        while not os.path.exists(args.stop) and time.monotonic() < deadline:
            held = sum(masters(pid) for pid in args.pids)
            out.write("%s %d %d\n" % (read_phase(args.phase), held, pty_nr()))
            out.flush()
            time.sleep(SAMPLE_SECONDS)
    return 0


def levels(args):
    phases = collections.defaultdict(list)
    with open(args.samples, encoding="ascii") as source:
        for line in source:
            phase, held, nr = line.split()
            phases[phase].append((int(held), int(nr)))
    before, during, after = (phases.get("%s-%s" % (args.name, part), [(-1, -1)])
                             for part in ("before", "during", "after"))
    figures = []
    for column, label in ((0, "masters"), (1, "pty.nr")):
        figures.append("%s max %d (before %d, after 1 s %d)" % (
            label, max(row[column] for row in during), before[-1][column], after[0][column]))
    print(", ".join(figures))
    return 0


def current_cpu():
    with open("/proc/self/stat", encoding="ascii") as source:
        return int(source.read().rsplit(")", 1)[1].split()[36])


def pingpong(args):
    fd = habitslib.open_line(args.link)
    trips, lost, times, cpus = 0, 0, [], collections.Counter()
    deadline = time.monotonic() + args.seconds
    try:
        while time.monotonic() < deadline:
            start = time.monotonic()
            habitslib.write_all(fd, b"p")
            if habitslib.read_until(fd, b"p", ECHO_SECONDS).endswith(b"p"):
                trips += 1
                times.append((time.monotonic() - start) * 1000)
            else:
                lost += 1
            if trips % 64 == 0:
                cpus[current_cpu()] += 1
    except EOFError as error:
        print("ping-pong hung up after %d trips: %s" % (trips, error), file=sys.stderr)
    finally:
        os.close(fd)
    cpu = cpus.most_common(1)[0][0] if cpus else -1
    print("%d %d %.3f %d" % (trips, lost, statistics.median(times) if times else float("nan"), cpu))
    return 0


def echo(args):
    fd = habitslib.open_line(args.link)
    deadline = time.monotonic() + args.seconds
    try:
        while time.monotonic() < deadline:
            data = habitslib.read_some(fd, 0.1)
            if data:
                habitslib.write_all(fd, data)
    except EOFError as error:
        print("echo hung up: %s" % error, file=sys.stderr)
    finally:
        os.close(fd)
    return 0


def reopen(args):
    opens = failed = 0
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        try:
            os.close(habitslib.open_line(args.link))
            opens += 1
        except OSError:
            failed += 1
    print("%d %d" % (opens, failed))
    return 0


def hog_share(seconds):
    """Spins for SECONDS; its CPU time over the wall time."""
    start, used = time.monotonic(), time.thread_time()
    end = start + seconds
    while time.monotonic() < end:
        pass
    return (time.thread_time() - used) / (time.monotonic() - start)


def hogs(args):
    for cpu in args.cpus or sorted(os.sched_getaffinity(0)):
        os.sched_setaffinity(0, {cpu})
        print("%d %.3f" % (cpu, hog_share(args.seconds)), flush=True)
    return 0


def shares(args):
    by_cpu = {}
    with open(args.out, encoding="ascii") as source:
        for line in source:
            cpu, share = line.split()
            by_cpu[int(cpu)] = float(share)
    if not by_cpu:
        print("no share measured")
        return 0
    lowest = min(by_cpu, key=by_cpu.get)
    text = "hog's share lowest %.2f (cpu %d), median %.2f" % (
        by_cpu[lowest], lowest, statistics.median(by_cpu.values()))
    if args.cpu in by_cpu:
        text += ", on the ping-pong's cpu %d %.2f" % (args.cpu, by_cpu[args.cpu])
    print(text)
    return 0


def cpu_set(text):
    cpus = set()
    for part in text.strip().split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def allowed(status_path):
    with open(status_path, encoding="ascii") as source:
        for line in source:
            if line.startswith("Cpus_allowed_list:"):
                return cpu_set(line.split(":", 1)[1])
    return set()


def thread_counts(pids):
    """(real-time threads, threads kept to fewer CPUs than their process) of the processes."""
    real_time = narrower = 0
    for pid in pids:
        classes = subprocess.run(["ps", "-Lo", "cls=", "-p", str(pid)], capture_output=True,
                                 text=True, timeout=10).stdout.split()
        real_time += sum(1 for cls in classes if cls in ("FF", "RR"))
        try:
            whole = allowed("/proc/%d/status" % pid)
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                narrower += allowed("/proc/%d/task/%s/status" % (pid, task)) < whole
            except OSError:
                continue
    return real_time, narrower


def threads(args):
    print("real-time threads %d, narrower CPUs %d" % thread_counts(args.pids))
    return 0


def threads_watch(args):
    """The most of each count over samples every half second for SECONDS."""
    most = [0, 0]
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        most = [max(pair) for pair in zip(most, thread_counts(args.pids))]
        time.sleep(0.5)
    print("real-time threads %d, narrower CPUs %d" % tuple(most))
    return 0


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("sample")
    for name in ("out", "phase", "stop"):
        command.add_argument(name)
    command.add_argument("pids", type=int, nargs="+")
    command.set_defaults(handler=sample)
    command = commands.add_parser("levels")
    command.add_argument("samples")
    command.add_argument("name")
    command.set_defaults(handler=levels)
    for name, handler in (("pingpong", pingpong), ("echo", echo), ("reopen", reopen)):
        command = commands.add_parser(name)
        command.add_argument("link")
        command.add_argument("seconds", type=float)
        command.set_defaults(handler=handler)
    command = commands.add_parser("hogs")
    command.add_argument("seconds", type=float)
    command.add_argument("cpus", type=int, nargs="*")
    command.set_defaults(handler=hogs)
    command = commands.add_parser("shares")
    command.add_argument("out")
    command.add_argument("cpu", type=int)
    command.set_defaults(handler=shares)
    command = commands.add_parser("threads")
    command.add_argument("pids", type=int, nargs="+")
    command.set_defaults(handler=threads)
    command = commands.add_parser("threads-watch")
    command.add_argument("seconds", type=float)
    command.add_argument("pids", type=int, nargs="+")
    command.set_defaults(handler=threads_watch)
    args = parser.parse_args()
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
