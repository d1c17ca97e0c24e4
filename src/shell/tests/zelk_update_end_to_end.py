#!/usr/bin/env python3
"""zelk's update check end to end: the real qmzelksrv and zelk on an Xvfb display of their own
(the set-up of zelk_end_to_end.py), the update information on a local HTTPS server
(update_server.py, a throwaway certificate that zelk trusts through its "UpdateCaFile" setting).
"Check for New Version" shows the new-version dialog with the fixture's text (screenshot PNG in
the build folder); with a server that never answers, exiting during the check ends zelk within a
second.

usage: zelk_update_end_to_end.py <bin folder> <build folder>"""
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelk_end_to_end as e2e  # noqa: E402  (the shared set-up; reads the same arguments)

HERE = os.path.dirname(os.path.abspath(__file__))
SCREENSHOT = os.path.join(e2e.BUILD, "zelk-new-version.png")
KEY = "HKCU\\Software\\Quillomark\\Tandemix"


class UpdateServer:
    def __init__(self, folder):
        self.folder = folder
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "update_server.py"),
                                         folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode().split()
        if len(line) != 3 or line[0] != "ready":
            e2e.fail("the update server did not start")
        self.port, self.hang_port = int(line[1]), int(line[2])
        self.context = ssl.create_default_context(cafile=os.path.join(folder, "server.pem"))

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def hang_url(self):
        return "https://127.0.0.1:%d/zelk.xml" % self.hang_port

    def held(self):
        with urllib.request.urlopen(self.url("/log"), context=self.context, timeout=10) as log:
            return log.read().decode().count("hang\n")

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def set_value(system, name, value):
    done = subprocess.run([os.path.join(e2e.BIN, "tandemix-reg"), "set", KEY, name, "sz", value],
                          env=system.env, capture_output=True)
    if done.returncode != 0:
        e2e.fail("tandemix-reg set %s: %r" % (name, done.stderr))


def main():
    with tempfile.TemporaryDirectory(prefix="zelk-update-e2e-") as root:
        system = e2e.System(root)
        os.makedirs(os.path.join(root, "www"))
        server = UpdateServer(os.path.join(root, "www"))
        try:
            run(system, server)
        finally:
            system.close()
            server.close()
    print("zelk update end to end: ok", flush=True)


def run(system, server):
    with open(os.path.join(HERE, "update", "two-newer.xml"), "rb") as fixture:
        open(os.path.join(server.folder, "zelk.xml"), "wb").write(fixture.read())
    system.start_service()
    system.start_display()
    set_value(system, "UpdateInfoAddress", server.url("/zelk.xml"))
    set_value(system, "UpdateCaFile", os.path.join(server.folder, "server.pem"))
    manager = system.zelk()
    e2e.wait_for("zelk's window", lambda: system.request("state") == "visible enabled",
                 30 * e2e.SLOW)

    # Program > Check for New Version: the new-version dialog with the fixture's text.
    if system.request("trigger cmd32786") != "ok":
        e2e.fail("Check for New Version cannot be triggered")
    e2e.wait_for("the new-version dialog",
                 lambda: system.request("update-state") == "new-version", 30 * e2e.SLOW)
    text = system.request("update-whatsnew")
    for part in ("Version 5.9.7. ", "Faster pairs.\nFewer surprises.\n\n\nVersion 5.9.6. ",
                 "First fixes."):
        if part not in text:
            e2e.fail("the dialog's text lacks %r: %r" % (part, text))
    if "5.9.8" in text or "installed release" in text:
        e2e.fail("the dialog shows entries that are not newer: %r" % text)
    if os.path.exists(SCREENSHOT):
        os.remove(SCREENSHOT)
    # Drawn once it is mapped: grab until the picture has content.
    def grabbed():
        answer = system.request("update-grab " + SCREENSHOT)
        return answer and answer.startswith("ok") and e2e.png_colours(SCREENSHOT)[2] >= 16
    e2e.wait_for("a screenshot of the new-version dialog", grabbed, 10 * e2e.SLOW)
    width, height, colours = e2e.png_colours(SCREENSHOT)
    print("screenshot %s: %dx%d, %d colours" % (SCREENSHOT, width, height, colours), flush=True)
    if width < 300 or height < 200:
        e2e.fail("the screenshot looks blank")

    # A server that accepts and never answers: exiting during the check ends zelk at once.
    set_value(system, "UpdateInfoAddress", server.hang_url())
    held = server.held()
    system.request("trigger cmd32786")
    e2e.wait_for("the check connected", lambda: server.held() > held, 30 * e2e.SLOW)
    if system.request("update-state") != "progress":
        e2e.fail("no progress dialog during the check: %r" % system.request("update-state"))
    asked = time.monotonic()
    system.request("exit")
    try:
        manager.wait(30 * e2e.SLOW)
    except subprocess.TimeoutExpired:
        e2e.fail("zelk did not end during a hung check")
    took = time.monotonic() - asked
    print("exit during a hung check took %.3f s" % took, flush=True)
    if took > 1.0 * e2e.SLOW:
        e2e.fail("exit during a hung check took %.3f s" % took)


if __name__ == "__main__":
    main()
