#!/usr/bin/python3
"""The installed tree at work: its qmzelksrv started under a private TANDEMIX_ROOT, its zelkcmd
adding and listing a pair, and a C program linked with its library listing that pair too, built
the three ways a user builds one: the compiler pointed at the header and library by hand, through
`pkg-config --cflags --libs qmzelkapi` (PKG_CONFIG_PATH=<prefix>/lib/pkgconfig) and through a
CMake project with find_package(qmzelkapi) (CMAKE_PREFIX_PATH=<prefix>, InstalledClientProject).
Nothing from the build folder is used.

usage: installed_tree_run.py <prefix> <cmake> <ninja> <pkg-config> <C compiler>
                             <InstalledClient.c> [compiler options...]
(the options: a sanitized build's, which its library needs in the program too)"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "lib"))
from script_checks import fail, wait_for  # noqa: E402

PREFIX, CMAKE, NINJA, PKG_CONFIG, CC, CLIENT = sys.argv[1:7]
OPTIONS = sys.argv[7:]
LIB = os.path.join(PREFIX, "lib")
# What a program linked with a library outside the loader's folders needs to find it at run time.
RUN_PATH = "-Wl,-rpath," + LIB


def run(command, env):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


def build_step(command, env, way):
    result = run(command, env)
    if result.returncode != 0:
        fail("the client does not build against the installed tree %s" % way, " ".join(command),
             result.stdout, result.stderr)


def by_hand(folder, env):
    program = os.path.join(folder, "client")
    os.makedirs(folder)
    build_step([CC, "-std=c11", "-Wall", "-Werror", *OPTIONS, "-I",
                os.path.join(PREFIX, "include"), "-o", program, CLIENT, "-L", LIB, "-lqmzelkapi",
                RUN_PATH], env, "by hand")
    return program


def through_pkg_config(folder, env):
    env = dict(env, PKG_CONFIG_PATH=os.path.join(LIB, "pkgconfig"))
    flags = run([PKG_CONFIG, "--cflags", "--libs", "qmzelkapi"], env)
    if flags.returncode != 0:
        fail("pkg-config --cflags --libs qmzelkapi", flags.stdout, flags.stderr)
    program = os.path.join(folder, "client")
    os.makedirs(folder)
    build_step([CC, "-std=c11", "-Wall", "-Werror", *OPTIONS, "-o", program, CLIENT,
                *flags.stdout.split(), RUN_PATH], env, "through pkg-config")
    return program


def through_find_package(folder, env):
    """Configured with Ninja and built; the package must be the prefix's own."""
    project = os.path.join(os.path.dirname(os.path.abspath(__file__)), "InstalledClientProject")
    way = "through find_package"
    build_step([CMAKE, "-S", project, "-B", folder, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + NINJA,
                "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_PREFIX_PATH=" + PREFIX,
                "-DCMAKE_C_FLAGS=" + " ".join(OPTIONS)], env, way)
    with open(os.path.join(folder, "CMakeCache.txt")) as cache:
        found = [line.strip() for line in cache if line.startswith("qmzelkapi_DIR:")]
    package = os.path.join(LIB, "cmake", "qmzelkapi")
    if found != ["qmzelkapi_DIR:PATH=" + package]:
        fail("find_package(qmzelkapi) did not take " + package, *found)
    build_step([CMAKE, "--build", folder], env, way)
    return os.path.join(folder, "client")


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
            for way, build in (("by hand", by_hand), ("through pkg-config", through_pkg_config),
                               ("through find_package", through_find_package)):
                program = build(os.path.join(folder, way.replace(" ", "-")), env)
                client = run([program], env)
                if client.returncode != 0 or \
                        client.stdout.splitlines() != ["pairs 1", "pair 5 6"]:
                    fail("the client built %s: its list" % way, client.stdout, client.stderr)
        finally:
            service.terminate()
            service.wait(60)
    print("installed zelkcmd and client library: ok", flush=True)


if __name__ == "__main__":
    main()
