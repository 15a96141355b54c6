#!/usr/bin/env bash
# Builds and runs the vhci-bridge benchmark: the same USB traffic through the
# bridge (emulated controller, vhci-bridge, tov-usb-client) and through a
# plain relay (this side speaking the bridge's packets to the client), side
# by side in one run. Run as root (the bridge runs in a mount namespace with
# its own /dev/usb-vhci). SCALE=N multiplies the URB counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON >/dev/null
ninja -C "$build" vhci_bridge_bench >/dev/null
"$build/bin/vhci_bridge_bench" "${SCALE:-1}"
