#!/usr/bin/env python3
"""zelk's dialogs end to end: the real qmzelksrv under a temporary TANDEMIX_ROOT, zelk on an Xvfb
display of its own, driven through the manager's test hooks (see zelk_end_to_end.py) and the
dialog hooks ("dialog ..." requests): a pair added through the add dialog (its proposal
accepted), its pinout changed in the property sheet, a loopback added the same way, each seen in
`zelkcmd list /info`; screenshots of the add dialog, the pinout page for two wirings and the
about box, each checked not to be blank.

usage: zelk_dialogs_end_to_end.py <bin folder> <build folder>"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelk_end_to_end as e2e  # noqa: E402  (its helpers; it reads the same two arguments)

BUILD = e2e.BUILD
SLOW = e2e.SLOW
fail, wait_for = e2e.fail, e2e.wait_for


def dialog(system):
    """The open modal dialog: its name and a dict of its lists, boxes, picture and buttons."""
    answer = system.request("dialog") or ""
    lines = answer.splitlines()
    if not lines or lines[0] == "no dialog":
        return None, {}
    parts = {}
    for line in lines[1:]:
        words = line.split(" ")
        if words[0] == "picture":
            parts["picture"] = int(words[1])
        else:
            parts[words[0] + " " + words[1]] = words[2:]
    return lines[0], parts


def wait_dialog(system, name):
    return wait_for("the dialog %s" % name,
                    lambda: dialog(system)[0] == name and dialog(system)[1], 20 * SLOW)


def ask(system, line):
    answer = system.request(line)
    if answer is None or not answer.startswith("ok"):
        fail("%s: %r" % (line, answer))
    return answer


def screenshot(system, name, min_width, min_height):
    path = os.path.join(BUILD, name)
    if os.path.exists(path):
        os.remove(path)

    def grabbed():
        # A dialog just mapped may not be drawn yet: grab until it shows its content.
        ask(system, "dialog grab " + path)
        width, height, colours = e2e.png_colours(path)
        return (width, height, colours) if colours >= 16 else None

    width, height, colours = wait_for("a drawn %s" % name, grabbed, 10 * SLOW)
    print("screenshot %s: %dx%d, %d colours" % (path, width, height, colours), flush=True)
    if width < min_width or height < min_height:
        fail("the screenshot %s is %dx%d" % (name, width, height))


def reg(system, *args):
    return subprocess.run([os.path.join(e2e.BIN, "tandemix-reg"), *args], env=system.env,
                          capture_output=True, text=True, timeout=30 * SLOW)


def listing(system):
    result = system.zelkcmd("list", "/info")
    return result.stdout.decode(errors="replace") if result.returncode == 0 else ""


def run(system):
    system.start_service()
    system.start_display()
    manager = system.zelk()
    wait_for("zelk shows its tree", lambda: system.tree()[:1] == ["My Computer"], 30 * SLOW)

    # Add a pair through the dialog, accepting its proposal.
    ask(system, "trigger cmd32776")
    parts = wait_dialog(system, "addNewPortsDlg")
    port1, port2 = int(parts["list port1"][0]), int(parts["list port2"][0])
    if port1 == 0 or port2 == 0 or port1 == port2:
        fail("the proposal is COM%d and COM%d" % (port1, port2))
    if parts["button ok"] != ["enabled"]:
        fail("OK is not enabled: %r" % parts)
    screenshot(system, "zelk-add-pair.png", 300, 180)
    ask(system, "dialog click ok")
    pair_line = "COM%d <--> COM%d" % (port1, port2)
    wait_for("the pair in zelkcmd list /info",
             lambda: pair_line + "\nBitrate Emulation: Disabled\nPinout: Full, DtrToDcd\n"
             in listing(system), 10 * SLOW)
    wait_for("the pair in the tree",
             lambda: "Virtual Connection: COM%d to COM%d" % (port1, port2) in system.tree(),
             10 * SLOW)

    # Its pinout in the property sheet: Partial 1 with DTR to RI.
    ask(system, "dialog select %d %d" % (port1, port2))
    ask(system, "trigger cmd32788")
    wait_dialog(system, "portPropertySheet")
    ask(system, "dialog tab 1")
    parts = wait_dialog(system, "portPropertySheet")
    if parts.get("picture") != 175 or parts["box dtrToDcd"] != ["checked", "shown"]:
        fail("the pinout page of a new pair shows %r" % parts)
    screenshot(system, "zelk-pinout-full.png", 250, 150)
    ask(system, "dialog choose handshake 2")
    ask(system, "dialog click dtrToRi")
    parts = wait_for("the Partial 1 picture with DTR to RI",
                     lambda: dialog(system)[1].get("picture") == 184 and dialog(system)[1],
                     10 * SLOW)
    if parts["box dtrToDcd"][1] != "hidden" or parts["box dtrToRi"][0] != "checked":
        fail("Partial 1 shows %r" % parts)
    screenshot(system, "zelk-pinout-partial1-ri.png", 250, 150)
    ask(system, "dialog click ok")
    # The listing names pinout 2 "PartialRts" (zelkcmd's words go by value).
    wait_for("the new pinout in zelkcmd list /info",
             lambda: pair_line + "\nBitrate Emulation: Disabled\nPinout: PartialRts, DtrToRi\n"
             in listing(system), 10 * SLOW)

    # Add a loopback the same way.
    ask(system, "trigger cmd32790")
    parts = wait_dialog(system, "addNewLoopbackDlg")
    port = int(parts["list port"][0])
    if port in (0, port1, port2):
        fail("the loopback proposal is COM%d" % port)
    ask(system, "dialog click ok")
    wait_for("the loopback in zelkcmd list /info",
             lambda: "COM%d Loopback Plug\n" % port in listing(system), 10 * SLOW)
    wait_for("the loopback in the tree",
             lambda: "Virtual Loopback Plug: COM%d" % port in system.tree(), 10 * SLOW)

    # The about box.
    ask(system, "trigger cmd57664")
    wait_dialog(system, "aboutDlgEx")
    screenshot(system, "zelk-about.png", 400, 250)
    ask(system, "dialog click ok")
    wait_for("the about box closed", lambda: dialog(system)[0] is None, 10 * SLOW)

    # Preferences: the test runs as root, an administrator, whose choice the service stores
    # machine-wide.
    ask(system, "trigger cmd32784")
    parts = wait_dialog(system, "preferencesSheet")
    if parts["box checkForNewVersion"] != ["clear", "shown"]:
        fail("the preferences show %r" % parts)
    ask(system, "dialog click checkForNewVersion")
    wait_for("the box ticked",
             lambda: dialog(system)[1].get("box checkForNewVersion") == ["checked", "shown"],
             10 * SLOW)
    ask(system, "dialog click ok")
    wait_for("the preferences closed", lambda: dialog(system)[0] is None, 10 * SLOW)
    if os.getuid() == 0:
        value = reg(system, "get", "HKLM\\Software\\Quillomark\\Tandemix", "CheckForNewVersion")
        if value.returncode != 0 or value.stdout.split()[-1:] != ["1"]:
            fail("the machine-wide value is %r %r" % (value.stdout, value.stderr))

    # "/exit" ends it cleanly (a sanitizer's report at the exit would show in its code).
    if system.zelk("/exit").wait(30 * SLOW) != 0:
        fail("/exit failed")
    if manager.wait(30 * SLOW) != 0:
        fail("zelk ended with %s" % manager.returncode)


def main():
    import tempfile
    with tempfile.TemporaryDirectory(prefix="zelk-dialogs-e2e-") as root:
        system = e2e.System(root)
        try:
            run(system)
        finally:
            system.close()
    print("zelk dialogs end to end: ok", flush=True)


if __name__ == "__main__":
    main()
