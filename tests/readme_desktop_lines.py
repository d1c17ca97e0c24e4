#!/usr/bin/python3
"""The lines of README.md's quick start that need a terminal or a display, run as written with
the rest of it: the second terminal's lines in one bash, each picocom line in a terminal of its
own (a pseudo-terminal this script types into and reads, as a reader's window), the manager's
line on an Xvfb display, then the clean-up; and the block of docs/manager.md's "Without a
desktop". The manager is read through its test hooks (TANDEMIX_ZELK_TEST_HOOKS), which the
lines do not change.

usage: readme_desktop_lines.py <bin folder> <build folder> <checkout>"""
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

CHECKOUT = sys.argv[3]
sys.path.insert(0, os.path.join(CHECKOUT, "scripts", "lib"))
sys.path.insert(0, os.path.join(CHECKOUT, "src", "shell", "tests"))
import zelk_end_to_end as e2e  # noqa: E402  (it takes the bin and build folders from argv)
from doc_blocks import section_blocks  # noqa: E402

README = os.path.join(CHECKOUT, "README.md")
MANAGER_PAGE = os.path.join(CHECKOUT, "docs", "manager.md")
MARK = "@@@line-end"
PAIR_ITEM = "Virtual Connection: COM5 to COM6"
LOOPBACK_ITEM = "Virtual Loopback Plug: COM9"
# picocom's keys to leave: Ctrl-A Ctrl-X.
PICOCOM_EXIT = b"\x01\x18"


def read_some(fd, deadline):
    """What the descriptor has before the deadline: b"" at its end or once the time is up."""
    remaining = deadline - time.monotonic()
    if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
        return b""
    try:
        return os.read(fd, 65536)
    except OSError:  # a terminal whose programs all closed it
        return b""


class Shell:
    """One bash the lines are typed into, as into a reader's terminal: an export carries on, and
    a line that ends in & leaves its program running."""

    def __init__(self, folder, env):
        # A group of its own: what its lines leave running (zelk, an X server) ends with it.
        self.process = subprocess.Popen(["bash"], cwd=folder, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.pending = b""

    def run(self, line, seconds):
        self.process.stdin.write(("%s\nprintf '\\n%s %%d\\n' $?\n" % (line, MARK)).encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + seconds
        marker = ("\n%s " % MARK).encode()
        while marker not in self.pending or not self.pending.split(marker, 1)[1].count(b"\n"):
            chunk = read_some(self.process.stdout.fileno(), deadline)
            if not chunk:
                e2e.fail("the line %r did not end within %.0f s; it printed %r" % (
                    line, seconds, self.pending))
            self.pending += chunk
        output, rest = self.pending.split(marker, 1)
        status, self.pending = rest.split(b"\n", 1)
        print("$ %s\n%s" % (line, output.decode(errors="replace")), flush=True)
        return int(status), output.decode(errors="replace")

    def run_all(self, lines, seconds):
        for line in lines:
            status, output = self.run(line, seconds)
            if status != 0:
                e2e.fail("%r ended with %d: %r" % (line, status, output))

    def end(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


class Terminal:
    """A program run in a pseudo-terminal of its own, as in a window of its own."""

    def __init__(self, command, folder, env):
        master, slave = pty.openpty()
        self.process = subprocess.Popen(["bash", "-c", command], cwd=folder, env=env,
                                        stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True)
        os.close(slave)
        self.master = master
        self.seen = b""

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while text not in self.seen:
            chunk = read_some(self.master, deadline)
            if not chunk:
                e2e.fail("the terminal did not show %r within %.0f s: %r" % (text, seconds,
                                                                          self.seen))
            self.seen += chunk

    def type(self, text):
        os.write(self.master, text)

    def close(self, seconds):
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            self.seen += read_some(self.master, min(deadline, time.monotonic() + 0.5))
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            e2e.fail("picocom did not end after Ctrl-A Ctrl-X: %r" % self.seen)
        os.close(self.master)
        return self.process.returncode


def quick_start_blocks():
    """The quick start's blocks: the first terminal, the second, picocom, the manager and the
    clean-up."""
    blocks = section_blocks(README, "Quick start")
    if len(blocks) != 5 or blocks[0] != ["scripts/run"]:
        e2e.fail("the quick start's blocks are not as this test reads them: %r" % blocks)
    setup, picocom, manager, cleanup = blocks[1:]
    if not setup[0].startswith("export ") or len(picocom) != 2 or \
            not all(line.startswith("picocom ") for line in picocom) or \
            manager != ["zelk &"] or "zelk /exit" not in cleanup:
        e2e.fail("the quick start's blocks are not as this test reads them: %r" % blocks)
    return setup, picocom, manager, cleanup


def picocom_both_ways(lines, export, folder, env):
    """Each picocom line in its own terminal: what is typed into one shows in the other."""
    terminals = [Terminal(export + "\n" + line, folder, env) for line in lines]
    for terminal in terminals:
        terminal.wait_for(b"Terminal ready", 20 * e2e.SLOW)
    for sender, receiver, text in ((0, 1, b"typed at COM5"), (1, 0, b"typed at COM6")):
        terminals[sender].type(text)
        terminals[receiver].wait_for(text, 10 * e2e.SLOW)
    for terminal in terminals:
        terminal.type(PICOCOM_EXIT)
    for terminal in terminals:
        status = terminal.close(10 * e2e.SLOW)
        if status != 0:
            e2e.fail("picocom ended with %d: %r" % (status, terminal.seen))
    print("picocom: both ways", flush=True)


def manager_shows_the_ports(system, shell, line):
    status, _ = shell.run(line, 10 * e2e.SLOW)
    if status != 0:
        e2e.fail("%r ended with %d" % (line, status))
    e2e.wait_for("the manager shows the pair and the loopback: %r" % system.tree(),
                 lambda: {PAIR_ITEM, LOOPBACK_ITEM} <= set(system.tree()), 20 * e2e.SLOW)
    # The README says that an add in the other terminal shows in the window.
    if "`zelkcmd add 7 8`" not in open(README).read():
        e2e.fail("the quick start no longer names the add that shows in the window")
    shell.run_all(["zelkcmd add 7 8"], 30 * e2e.SLOW)
    e2e.wait_for("the manager shows COM7-COM8: %r" % system.tree(),
                 lambda: "Virtual Connection: COM7 to COM8" in system.tree(), 10 * e2e.SLOW)
    system.screenshot("readme-quick-start-zelk.png")


def manager_without_a_desktop(shell, folder):
    """docs/manager.md's lines: the manager on a display of its own, a picture of it saved."""
    blocks = section_blocks(MANAGER_PAGE, "Without a desktop")
    if len(blocks) != 1:
        e2e.fail("docs/manager.md's \"Without a desktop\" has %d blocks" % len(blocks))
    pictures = [word for line in blocks[0] for word in line.split() if word.endswith(".png")]
    if not pictures:
        e2e.fail("the lines save no picture: %r" % blocks[0])
    shell.run_all(blocks[0], 60 * e2e.SLOW)
    picture = os.path.join(folder, pictures[-1])
    if not os.path.exists(picture):
        e2e.fail("the lines saved no %s" % picture)
    with open(picture, "rb") as png:
        header = png.read(24)
    # The screen cut to what is not black: a window, or next to nothing when none showed.
    width, height = struct.unpack(">II", header[16:24])
    if width < 100 or height < 100:
        e2e.fail("the picture %s holds no window: %dx%d" % (picture, width, height))
    width, height, colours = e2e.png_colours(picture)
    print("%s: %dx%d, %d colours" % (picture, width, height, colours), flush=True)
    if colours < 16:
        e2e.fail("the picture %s looks blank" % picture)
    os.replace(picture, os.path.join(e2e.BUILD, "readme-manager-without-a-desktop.png"))


def ended(pid):
    """Whether the process is gone or left only its exit status to its parent."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True  # gone before the open, or between the open and the read


def run(system, checkout):
    setup, picocom, manager, cleanup = quick_start_blocks()
    system.start_display()
    system.start_service()
    shell_env = dict(system.env)
    shell_env.pop("TANDEMIX_ROOT")
    # Debian's python3, with pyserial, comes first, as the quick start asks.
    shell_env["PATH"] = "/usr/bin:/bin:" + shell_env.get("PATH", "")
    shell = Shell(checkout, shell_env)
    try:
        shell.run_all(setup, 60 * e2e.SLOW)
        picocom_both_ways(picocom, setup[0], checkout, shell_env)
        manager_shows_the_ports(system, shell, manager[0])
        _, zelk = shell.run("echo $!", 5)
        shell.run_all(cleanup, 30 * e2e.SLOW)
        e2e.wait_for("zelk /exit ends the manager", lambda: ended(int(zelk)), 20 * e2e.SLOW)
        e2e.wait_for("the ports' links go", lambda: system.links() == [], 10 * e2e.SLOW)
        shell.run_all(setup[:3], 60 * e2e.SLOW)
        manager_without_a_desktop(shell, checkout)
    finally:
        shell.end()


def main():
    with tempfile.TemporaryDirectory(prefix="readme-desktop-") as checkout:
        os.symlink(os.path.abspath(e2e.BUILD), os.path.join(checkout, "build"))
        root = os.path.join(checkout, ".tandemix")
        os.makedirs(root)
        system = e2e.System(root)
        try:
            run(system, checkout)
        finally:
            system.close()
    print("README desktop lines: ok", flush=True)


if __name__ == "__main__":
    main()
