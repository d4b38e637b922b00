#!/usr/bin/env bash
# One entry point for a fresh Debian machine, run as root:
#   ./setup.sh run [qzcl options]   install what is missing, build, start the client
#   ./setup.sh try                  install what is missing, build the client and the simulated server
#   ./setup.sh test                 install what is missing, build, run every test
# The client and the simulated server are built in build/ (QZCL_BUILD_DIR
# names another folder); run and try copy the example qzcl.ini there, so the
# client writes its changes to the copy.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${QZCL_JOBS:-$(nproc)}
BUILD_DIR=${QZCL_BUILD_DIR:-$ROOT/build}

BUILD_PACKAGES=(cmake make g++ pkg-config libwxgtk3.2-dev libmbedtls-dev liblz4-dev libtinyxml2-dev)
TRIAL_PACKAGES=(libssl-dev)
TEST_PACKAGES=(libgtest-dev googletest libssl-dev openssl clang clang-tidy libclang-rt-dev util-linux mount iproute2 procps kmod qemu-system-x86 cpio busybox-static)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

build() {  # build DIR [cmake options]
    local dir=$1; shift
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$JOBS"
}

copy_example() {
    [ -e "$BUILD_DIR/qzcl.ini" ] || cp "$ROOT/qzcl.ini" "$BUILD_DIR/qzcl.ini"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
run)
    install_missing "${BUILD_PACKAGES[@]}"
    build "$BUILD_DIR" -DQZCL_TESTS=OFF
    copy_example
    [ "${1:-}" = "--" ] && shift
    exec "$BUILD_DIR/qzcl" "$@"
    ;;
try)
    install_missing "${BUILD_PACKAGES[@]}" "${TRIAL_PACKAGES[@]}"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DQZCL_TESTS=OFF -DQZCL_SIMSERVER=ON >/dev/null
    cmake --build "$BUILD_DIR" -j"$JOBS" --target qzcl qzcl-simserver
    copy_example
    ;;
test)
    install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    exec "$ROOT/tests/run_all.sh"
    ;;
*)
    echo "usage: $0 run [-- qzcl options] | $0 try | $0 test" >&2
    exit 1
    ;;
esac
