# Shared by scripts/run, scripts/test and scripts/bench: the packages the build needs, installed
# when missing, and the build itself.

TANDEMIX_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

TANDEMIX_PACKAGES=(g++ binutils clang cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev python3-serial)
# The desktop manager (Qt 6 Widgets, its SVG icons) and its end-to-end test's X server.
TANDEMIX_PACKAGES+=(qt6-base-dev qt6-svg-dev xvfb xauth)
# The manager's update check (download, reader) and its tests' throwaway certificates.
TANDEMIX_PACKAGES+=(libcurl4-openssl-dev libexpat1-dev openssl)
# libsystemd: the service's readiness notifications (sd_notify) and the scripting control's session
# bus (sd-bus); dbus-daemon and the scripting control's end-to-end test's script.
TANDEMIX_PACKAGES+=(libsystemd-dev dbus python3-dbus python3-gi)
# The lines of README.md and docs/, which tests run as written: the quick start's terminal
# program, the manager page's picture, and the scripting page's gdbus and busctl.
TANDEMIX_PACKAGES+=(picocom imagemagick libglib2.0-bin systemd)
# capsh, which reads back the capability bounding set of the service started as its unit starts it
# (util-linux's setpriv, which sets it, is in every Debian system).
TANDEMIX_PACKAGES+=(libcap2-bin)
# What scripts/bench needs beyond the build: the references it measures against.
TANDEMIX_BENCH_PACKAGES=(socat)
# The programs scripts/bench runs: the service, its console utility and client library, the
# registry tool that stores pairs beforehand, and the bench programs.
TANDEMIX_BENCH_TARGETS=(qmzelksrv zelkcmd qmzelkapi tandemix-reg serial_pair_bench driver_pair_host api_roundtrip_bench)

tandemix_missing_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    echo "${missing[@]}"
}

# Installs the Debian packages named (default: the build's) that are not installed yet.
tandemix_ensure_packages() {
    local wanted=("$@")
    [ ${#wanted[@]} -gt 0 ] || wanted=("${TANDEMIX_PACKAGES[@]}")
    local missing
    missing=$(tandemix_missing_packages "${wanted[@]}")
    [ -n "$missing" ] || return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root to install: $missing" >&2; return 1; }
        sudo=(sudo)
    fi
    echo "Installing Debian packages: $missing"
    # shellcheck disable=SC2086
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

# tandemix_build <folder> [cmake options...]: configures once, then builds incrementally.
tandemix_build() {
    local folder=$1
    shift
    cmake -S "$TANDEMIX_TOP" -B "$TANDEMIX_TOP/$folder" -G Ninja "$@" >/dev/null
    ninja -C "$TANDEMIX_TOP/$folder"
}

# tandemix_build_targets <folder> <targets, space-separated> [cmake options...]: configures once,
# then builds only the targets named (TANDEMIX_JOBS: ninja's job count, default ninja's own).
tandemix_build_targets() {
    local folder=$1 targets=$2
    shift 2
    cmake -S "$TANDEMIX_TOP" -B "$TANDEMIX_TOP/$folder" -G Ninja "$@" >/dev/null
    # shellcheck disable=SC2086
    ninja -C "$TANDEMIX_TOP/$folder" ${TANDEMIX_JOBS:+-j "$TANDEMIX_JOBS"} $targets
}
