#!/usr/bin/python3
"""The installed tree at work: its qmzelksrv started under a private TANDEMIX_ROOT, its zelkcmd
adding and listing a pair, and a C program compiled against its header and linked with its
library listing that pair too. Nothing from the build folder is used.

usage: installed_tree_run.py <prefix> <C compiler> <InstalledClient.c> [compiler options...]
(the options: a sanitized build's, which its library needs in the program too)"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "lib"))
from script_checks import fail, wait_for  # noqa: E402

PREFIX, CC, CLIENT, OPTIONS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]


def run(command, env):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


def main():
    with tempfile.TemporaryDirectory(prefix="installed-tree-") as folder:
        root = os.path.join(folder, "root")
        os.makedirs(root)
        env = {key: value for key, value in os.environ.items()
               if key not in ("LD_LIBRARY_PATH", "NOTIFY_SOCKET")}
        env["TANDEMIX_ROOT"] = root
        output_path = os.path.join(folder, "qmzelksrv.out")
        with open(output_path, "wb") as output:
            service = subprocess.Popen([os.path.join(PREFIX, "bin", "qmzelksrv")], env=env,
                                       stdout=output, stderr=subprocess.STDOUT)
        zelkcmd = os.path.join(PREFIX, "bin", "zelkcmd")
        try:
            tries = []

            def service_said():
                return [tries[-1].stdout if tries else "", open(output_path).read()]

            wait_for("the installed zelkcmd list answers", lambda: tries.append(run(
                [zelkcmd, "list"], env)) or tries[-1].returncode == 0, 60, service_said)
            added = run([zelkcmd, "add", "5", "6"], env)
            if added.returncode != 0 or "OK" not in added.stdout:
                fail("zelkcmd add 5 6", added.stdout, added.stderr)
            listed = run([zelkcmd, "list"], env)
            if "COM5" not in listed.stdout or "COM6" not in listed.stdout:
                fail("zelkcmd list does not show the pair", listed.stdout, listed.stderr)
            program = os.path.join(folder, "client")
            lib = os.path.join(PREFIX, "lib")
            built = run([CC, "-std=c11", "-Wall", "-Werror", *OPTIONS, "-I",
                         os.path.join(PREFIX, "include"), "-o", program, CLIENT, "-L", lib,
                         "-lqmzelkapi", "-Wl,-rpath," + lib], env)
            if built.returncode != 0:
                fail("the client does not build against the installed header and library",
                     built.stdout, built.stderr)
            client = run([program], env)
            if client.returncode != 0 or client.stdout.splitlines() != ["pairs 1", "pair 5 6"]:
                fail("the client's list", client.stdout, client.stderr)
        finally:
            service.terminate()
            service.wait(60)
    print("installed zelkcmd and client library: ok", flush=True)


if __name__ == "__main__":
    main()
