#!/usr/bin/env python3
"""zelk end to end: the real qmzelksrv under a temporary TANDEMIX_ROOT, zelk on an Xvfb display of
its own. The window is driven and read through the manager's test hooks on its instance channel
(TANDEMIX_ZELK_TEST_HOOKS=1): "tree" lists the items, "trigger <command>" runs a toolbar or menu
command, "state" tells whether the window is shown and which image the enable button has, "grab
<file>" saves what the X server shows of the window as PNG.

usage: zelk_end_to_end.py <bin folder> <build folder>"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

BIN, BUILD = sys.argv[1], sys.argv[2]
# Sanitizer builds run several times slower; the one-second promise is checked in the plain one.
SLOW = 4.0 if "san" in os.path.basename(os.path.normpath(BUILD)) else 1.0
SCREENSHOT = os.path.join(BUILD, "zelk-main-window.png")
# The icon roles of the tree's items, as the model that paints them reports them.
ROOT_ICON, IDLE_ICON, DISABLED_ICON = 0, 1, 2
NOT_RUNNING_ROOT = "My Computer - Service is not running"
FAILED_REREAD = "CZelkShellIface::OnRefresh: (487) Update App state failed"


OUTPUTS = []  # the files that the programs under test write, shown when a step fails


def fail(message):
    print("FAIL:", message, flush=True)
    for path in OUTPUTS:
        if os.path.exists(path):
            print("--- %s (last lines)" % path)
            print("\n".join(open(path, errors="replace").read().splitlines()[-150:]), flush=True)
    raise SystemExit(1)


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("not within %.1f s: %s" % (seconds, what))
        time.sleep(0.02)


class System:
    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ, TANDEMIX_ROOT=root, TANDEMIX_ZELK_TEST_HOOKS="1",
                        QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=os.path.join(root, "xdg"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.service = None
        self.xvfb = None
        self.managers = []
        OUTPUTS[:] = [os.path.join(root, "qmzelksrv.out"), os.path.join(root, "zelk.out")]

    def start_service(self):
        log = open(os.path.join(self.root, "qmzelksrv.out"), "ab")
        self.service = subprocess.Popen([os.path.join(BIN, "qmzelksrv")], env=self.env,
                                        stdout=log, stderr=subprocess.STDOUT)
        sock = os.path.join(self.root, "run/tandemix/qmzelksrv.sock")
        wait_for("the service's socket", lambda: os.path.exists(sock), 20 * SLOW)
        wait_for("the service answers", lambda: self.zelkcmd("list").returncode == 0, 20 * SLOW)

    def stop_service(self):
        self.service.send_signal(signal.SIGTERM)
        self.service.wait(30 * SLOW)

    def start_display(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "1024x768x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def zelkcmd(self, *args):
        return subprocess.run([os.path.join(BIN, "zelkcmd"), *args], env=self.env,
                              capture_output=True, timeout=30 * SLOW)

    def zelk(self, *args):
        log = open(os.path.join(self.root, "zelk.out"), "ab")
        process = subprocess.Popen([os.path.join(BIN, "zelk"), *args], env=self.env, stdout=log,
                                   stderr=subprocess.STDOUT)
        self.managers.append(process)
        return process

    def channel_path(self):
        return os.path.join(self.root, "run", "user-%d" % os.getuid(), "zelk.sock")

    def request(self, line):
        path = self.channel_path()
        try:
            with socket.socket(socket.AF_UNIX) as channel:
                channel.settimeout(10 * SLOW)
                channel.connect(path)
                channel.sendall(line.encode() + b"\n")
                answer = b""
                while not answer.endswith(b"\n.\n"):
                    chunk = channel.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                return answer[:-3].decode()
        except OSError:
            return None

    def tree(self):
        answer = self.request("tree")
        return [line.split("\t")[0] for line in answer.splitlines()] if answer else []

    def tree_items(self):
        """The tree's items as (text, icon role)."""
        answer = self.request("tree")
        return [tuple(line.split("\t")[:2]) for line in answer.splitlines()] if answer else []

    def service_tree(self):
        """The tree the window must show for what the service holds: the pairs and loopbacks of
        `zelkcmd list /info`, each plugged while its port links exist (no port is opened here)."""
        listing = self.zelkcmd("list", "/info")
        if listing.returncode != 0:
            fail("zelkcmd list /info: %r" % listing.stdout)
        pairs = []
        for line in listing.stdout.decode().splitlines():
            words = line.split()
            if len(words) == 3 and words[1] == "<-->":
                pairs.append((int(words[0][3:]), int(words[2][3:])))
            elif len(words) == 3 and words[1:] == ["Loopback", "Plug"]:
                pairs.append((int(words[0][3:]), int(words[0][3:])))
        links = set(self.links())
        items = [("My Computer", str(ROOT_ICON))]
        for first, second in sorted((min(pair), max(pair)) for pair in pairs):
            text = ("Virtual Loopback Plug: COM%d" % first if first == second else
                    "Virtual Connection: COM%d to COM%d" % (first, second))
            plugged = {"COM%d" % first, "COM%d" % second} <= links
            items.append((text, str(IDLE_ICON)) if plugged else
                         (text + " - Disabled", str(DISABLED_ICON)))
        return items

    def agree(self, what, links):
        """Once the service has done what was asked (its port links are as given), the tree
        agrees with it within a second."""
        wait_for("the service's links after %s" % what, lambda: self.links() == links, 10 * SLOW)
        started = time.monotonic()
        expected = self.service_tree()
        wait_for("the tree agrees with zelkcmd list /info after %s: %r, window %r" % (
            what, expected, self.tree_items()), lambda: self.tree_items() == expected, 1.0 * SLOW)
        print("%s: the tree agreed after %.0f ms" % (what, (time.monotonic() - started) * 1000),
              flush=True)

    def manager_log(self):
        path = os.path.join(self.root, "home", "log", "qmzelkshell.log.txt")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def screenshot(self, name):
        path = os.path.join(BUILD, name)
        if os.path.exists(path):
            os.remove(path)
        answer = self.request("grab " + path)
        if not answer or not answer.startswith("ok"):
            fail("grab: %r" % answer)
        width, height, colours = png_colours(path)
        print("screenshot %s: %dx%d, %d colours" % (path, width, height, colours), flush=True)
        if width < 430 or height < 320 or colours < 16:
            fail("the screenshot %s looks blank" % path)

    def links(self):
        """The links of the virtual ports (the machine's own serial ports have COM links too)."""
        folder = os.path.join(self.root, "dev")
        if not os.path.isdir(folder):
            return []
        def virtual(name):
            try:
                return "/pts/" in os.readlink(os.path.join(folder, name))
            except OSError:
                return False  # gone meanwhile
        return sorted(n for n in os.listdir(folder) if n.startswith("COM") and virtual(n))

    def close(self):
        # The service is stopped as a user stops it, so that it has removed its links before the
        # root goes; killed, it would leave that to its link guard, which may still be at it
        # while the folder is removed.
        if self.service is not None and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(30 * SLOW)
            except subprocess.TimeoutExpired:
                pass
        for process in self.managers + [self.service, self.xvfb]:
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        # A service run as root that was killed leaves its own devpts instance mounted.
        pts = os.path.join(self.root, "run/tandemix/pts")
        if os.path.ismount(pts):
            subprocess.run(["umount", "-l", pts], check=False)


def png_colours(path):
    """The number of distinct colours of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is not a PNG" % path)
    at, idat, header = 8, b"", None
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        fail("unexpected PNG format %s" % (header,))
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    previous, colours = bytearray(stride), set()
    for row in range(height):
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 255
        colours.update(bytes(line[i:i + 3]) for i in range(0, stride, step))
        previous = line
    return width, height, len(colours)


def main():
    with tempfile.TemporaryDirectory(prefix="zelk-e2e-") as root:
        system = System(root)
        try:
            run(system)
        finally:
            system.close()
    print("zelk end to end: ok", flush=True)


def run(system):
    system.start_service()
    system.start_display()
    if system.zelkcmd("add", "21", "22").returncode != 0:
        fail("zelkcmd add 21 22")
    first = system.zelk()
    wait_for("zelk shows the service's pair",
             lambda: "Virtual Connection: COM21 to COM22" in system.tree(), 30 * SLOW)
    tree = system.tree()
    if tree[0] != "My Computer":
        fail("the root is %r" % tree[0])

    # The instance channel is the user's own: folder 0700, socket 0600; another user cannot use it.
    channel = system.channel_path()
    if os.stat(os.path.dirname(channel)).st_mode & 0o777 != 0o700:
        fail("the channel's folder is not 0700")
    if os.stat(channel).st_mode & 0o777 != 0o600:
        fail("the channel is not 0600")
    # Run as root, the test also opens the modes, so that the peer's credentials are what refuses.
    for opened in (False, True) if os.getuid() == 0 else ():
        if opened:
            for folder in (system.root, os.path.join(system.root, "run"),
                           os.path.dirname(channel)):
                os.chmod(folder, 0o711)
            os.chmod(channel, 0o666)
        other = os.fork()
        if other == 0:
            os.setgid(65534)
            os.setuid(65534)
            try:
                with socket.socket(socket.AF_UNIX) as intruder:
                    intruder.settimeout(5)
                    intruder.connect(channel)  # refused by the modes, or then by the peer check
                    intruder.sendall(b"exit\n")
                    os._exit(1 if intruder.recv(16) else 0)
            except OSError:
                os._exit(0)
        if os.waitpid(other, 0)[1] != 0:
            fail("another user could send to the channel (modes opened: %s)" % opened)
        if first.poll() is not None:
            fail("another user ended the manager")
    os.chmod(os.path.dirname(channel), 0o700)
    os.chmod(channel, 0o600)

    # A pair added from outside appears within a second.
    if system.zelkcmd("add", "5", "6").returncode != 0:
        fail("zelkcmd add 5 6")
    wait_for("COM5 to COM6 in the tree",
             lambda: "Virtual Connection: COM5 to COM6" in system.tree(), 1.0 * SLOW)

    # Disable and enable from the toolbar's toggle, and from outside with zelkcmd: after each,
    # the tree's labels and icons agree with the service within a second.
    both = ["COM21", "COM22", "COM5", "COM6"]
    system.agree("the outside add", both)
    if system.request("state") != "visible enabled":
        fail("state %r" % system.request("state"))
    if system.request("trigger cmd32773") != "ok":
        fail("the toggle cannot be triggered")
    system.agree("the toolbar's disable", [])
    wait_for("the toggle shows disabled", lambda: system.request("state") == "visible disabled",
             1.0 * SLOW)
    system.screenshot("zelk-window-disabled.png")
    system.request("trigger cmd32773")
    system.agree("the toolbar's enable", both)
    wait_for("the toggle shows enabled", lambda: system.request("state") == "visible enabled",
             1.0 * SLOW)
    for command, links in (("disable", []), ("enable", both)):
        if system.zelkcmd(command).returncode != 0:
            fail("zelkcmd %s" % command)
        system.agree("zelkcmd %s" % command, links)
    wait_for("the toggle shows enabled", lambda: system.request("state") == "visible enabled",
             1.0 * SLOW)
    if system.zelkcmd("add", "9", "9").returncode != 0:
        fail("zelkcmd add 9 9")
    system.agree("an outside loopback add", ["COM21", "COM22", "COM5", "COM6", "COM9"])
    if system.zelkcmd("remove", "9", "9").returncode != 0:
        fail("zelkcmd remove 9 9")
    system.agree("an outside remove", both)

    # The screenshot of the main window, as the X server shows it.
    system.screenshot(os.path.basename(SCREENSHOT))

    # The service stops (as Ctrl-C stops scripts/run): within 2 s the window shows it is not
    # running, its pairs disabled and the switch off; started again, the tree returns.
    before = system.tree_items()
    failed_rereads = system.manager_log().count(FAILED_REREAD)
    system.service.send_signal(signal.SIGINT)
    stopped = time.monotonic()
    unreachable = [(NOT_RUNNING_ROOT, str(ROOT_ICON))] + [
        (text + " - Disabled", str(DISABLED_ICON)) for text, _ in before[1:]]
    wait_for("the window shows the service stopped: %r" % system.tree_items(),
             lambda: system.tree_items() == unreachable
             and system.request("state") == "visible disabled", 2.0 * SLOW)
    print("service stopped: shown after %.0f ms" % ((time.monotonic() - stopped) * 1000),
          flush=True)
    system.service.wait(30 * SLOW)
    system.screenshot("zelk-window-service-stopped.png")
    # The re-read that the lost connection started ends (failed) some seconds later: it leaves
    # the window as it is.
    wait_for("the lost connection's re-read ends",
             lambda: system.manager_log().count(FAILED_REREAD) > failed_rereads, 15 * SLOW)
    if system.tree_items() != unreachable:
        fail("the stopped service's window changed to %r" % system.tree_items())
    system.start_service()
    started = time.monotonic()
    wait_for("the tree returns with the service: %r" % system.tree_items(),
             lambda: system.tree_items() == system.service_tree()
             and system.request("state") == "visible enabled", 10 * SLOW)
    print("service back: the tree returned %.0f ms after it answered" % (
        (time.monotonic() - started) * 1000), flush=True)
    system.screenshot("zelk-window-service-back.png")

    # Exit only hides; a second start brings the window back and ends with 0.
    system.request("trigger cmd57665")
    wait_for("the window hidden", lambda: system.request("state") == "hidden enabled", 10 * SLOW)
    second = system.zelk()
    if second.wait(30 * SLOW) != 0:
        fail("the second start ended with %s" % second.returncode)
    wait_for("the first window forward", lambda: system.request("state") == "visible enabled",
             10 * SLOW)
    if first.poll() is not None:
        fail("the first instance ended")

    # "/exit" ends it; a start right after it is not ended by it.
    exit_switch = system.zelk("/exit")
    if exit_switch.wait(30 * SLOW) != 0:
        fail("/exit ended with %s" % exit_switch.returncode)
    if first.wait(30 * SLOW) != 0:
        fail("the instance ended by /exit returned %s" % first.returncode)
    again = system.zelk()
    wait_for("the new instance answers", lambda: len(system.tree()) >= 3, 30 * SLOW)
    time.sleep(0.3)  # a stale exit would have ended it by now
    if again.poll() is not None or len(system.tree()) < 3:
        fail("the start after /exit was ended")

    # The service stops: a second start still brings the window forward, "/noupdate" still
    # writes its setting, "/exit" still ends the running instance.
    system.stop_service()
    system.request("trigger cmd57665")
    wait_for("the window hidden", lambda: system.request("state").startswith("hidden"), 10 * SLOW)
    second = system.zelk()
    if second.wait(30 * SLOW) != 0:
        fail("the second start without service ended with %s" % second.returncode)
    wait_for("the window forward without service",
             lambda: system.request("state").startswith("visible"), 10 * SLOW)
    noupdate = system.zelk("/noupdate")
    if noupdate.wait(60 * SLOW) != 0:
        fail("/noupdate ended with %s" % noupdate.returncode)
    value = subprocess.run([os.path.join(BIN, "tandemix-reg"), "get",
                            "HKCU\\Software\\Quillomark\\Tandemix", "CheckForNewVersion"],
                           env=system.env, capture_output=True, text=True)
    if value.returncode != 0 or "0" not in value.stdout:
        fail("/noupdate without service wrote nothing: %r %r" % (value.stdout, value.stderr))
    exit_switch = system.zelk("/exit")
    if exit_switch.wait(30 * SLOW) != 0:
        fail("/exit without service ended with %s" % exit_switch.returncode)
    try:
        if again.wait(30 * SLOW) != 0:
            fail("the instance ended without service returned %s" % again.returncode)
    except subprocess.TimeoutExpired:
        fail("/exit with the service stopped did not end the manager")


if __name__ == "__main__":
    main()
