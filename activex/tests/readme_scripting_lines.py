#!/usr/bin/python3
"""The scripting control's page's lines, run as written: the command block of its section
"Trying it" is taken from docs/scripting.md itself and run from a checkout-like folder (its
`build` the build folder under test, its `.tandemix` the root of a qmzelksrv started as
`scripts/run` starts it), in a shell without a session bus. The `dbus-run-session -- bash` line
opens the shell in which the lines after it run, as it does for a user who types them.

usage: readme_scripting_lines.py <docs/scripting.md> <build folder>"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                "lib"))
from doc_blocks import section_blocks  # noqa: E402
from script_checks import fail, wait_for  # noqa: E402

PAGE, BUILD = sys.argv[1], sys.argv[2]
SLOW = 4.0 if "san" in os.path.basename(os.path.normpath(BUILD)) else 1.0
SECTION = "Trying it"
BUS_SHELL = "dbus-run-session -- bash"


def section_lines():
    """The first block of indented lines in the section, as the reader copies them."""
    blocks = section_blocks(PAGE, SECTION)
    if not blocks:
        fail("no command lines in the section %r of %s" % (SECTION, PAGE))
    return blocks[0]


def service_output(checkout, service):
    """What the service wrote, and whether it still runs, for a failure's report."""
    state = "running" if service.poll() is None else "ended with %s" % service.returncode
    with open(os.path.join(checkout, "qmzelksrv.out"), errors="replace") as output:
        return "qmzelksrv (%s) wrote:\n%s" % (state, output.read())


def main():
    lines = section_lines()
    shells = [i for i, line in enumerate(lines) if line.startswith(BUS_SHELL)]
    if len(shells) != 1:
        fail("the page's lines do not open one bus shell: %r" % lines)
    outer, inner = lines[:shells[0]], lines[shells[0] + 1:]
    with tempfile.TemporaryDirectory(prefix="readme-bus-") as checkout:
        os.symlink(os.path.abspath(BUILD), os.path.join(checkout, "build"))
        root = os.path.join(checkout, ".tandemix")
        os.makedirs(root)
        # A shell without a session bus, with Debian's python3 first, as the page asks.
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("DBUS_") and key != "TANDEMIX_ROOT"}
        env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
        env["XDG_RUNTIME_DIR"] = os.path.join(checkout, "xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        service_env = dict(env, TANDEMIX_ROOT=root)
        service_env.pop("NOTIFY_SOCKET", None)
        log = open(os.path.join(checkout, "qmzelksrv.out"), "wb")
        service = subprocess.Popen([os.path.join(BUILD, "bin", "qmzelksrv")], env=service_env,
                                   stdout=log, stderr=subprocess.STDOUT)
        try:
            zelkcmd = [os.path.join(BUILD, "bin", "zelkcmd"), "list"]
            tries = []
            wait_for("the service answers", lambda: tries.append(subprocess.run(
                zelkcmd, env=service_env, capture_output=True, text=True)) or
                tries[-1].returncode == 0, 30 * SLOW,
                lambda: [tries[-1].stdout if tries else "", service_output(checkout, service)])
            with open(os.path.join(checkout, "inner.sh"), "w") as script:
                script.write("set -e\n" + "\n".join(inner) + "\n")
            with open(os.path.join(checkout, "outer.sh"), "w") as script:
                script.write("set -e\n" + "\n".join(outer) + "\n" + BUS_SHELL + " inner.sh\n")
            run = subprocess.run(["bash", "outer.sh"], cwd=checkout, env=env,
                                 capture_output=True, text=True, timeout=120 * SLOW)
            listed = subprocess.run(zelkcmd, env=service_env, capture_output=True, text=True)
        finally:
            service.terminate()
            service.wait(60 * SLOW)
    print("lines run:", *lines, sep="\n  ")
    print("output:", run.stdout, "errors:", run.stderr, sep="\n", flush=True)
    if run.returncode != 0:
        fail("the page's lines ended with %d" % run.returncode)
    output = run.stdout.splitlines()
    # What the page says they print: nothing for SetPair, the count, then the pair.
    if output != ["(1,)", "[(5, 6)]"]:
        fail("the lines printed %r" % output)
    if "COM5" not in listed.stdout or "COM6" not in listed.stdout:
        fail("zelkcmd list does not show the pair: %r" % listed.stdout)
    print("scripting page lines: ok", flush=True)


if __name__ == "__main__":
    main()
