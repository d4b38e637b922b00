#!/usr/bin/env bash
# The client against a real kernel's vhci_hcd: Debian's stock kernel boots
# under QEMU with the normal build's programs and runs the guest scenario.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
exec "$ROOT/tests/vm/run.sh" "$ROOT/build"
