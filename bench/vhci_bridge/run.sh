#!/usr/bin/env bash
# Builds and runs the vhci-bridge benchmark: the same USB traffic through the
# bridge (emulated controller, vhci-bridge, tov-usb-client), through a bare
# relay over the same library and controller, and with the client spoken to
# directly, side by side in one run (README.md). Run as root (the relays run
# in a mount namespace with their own /dev/usb-vhci). SCALE=N multiplies the
# URB counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
# The benchmark is built on the test harness: turned on again here, since the
# other benchmarks share this build folder and turn the tests off.
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON -DBUILD_TESTING=ON >/dev/null
ninja -C "$build" vhci_bridge_bench >/dev/null
"$build/bin/vhci_bridge_bench" "${SCALE:-1}"
