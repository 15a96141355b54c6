#!/usr/bin/env bash
# Builds and runs the vhci-bridge benchmark: the same USB traffic through the
# bridge (emulated controller, vhci-bridge, tov-usb-client), through a bare
# relay over the same library and controller, and with the client spoken to
# directly, side by side in one run (README.md). Run as root (the relays run
# in a mount namespace with their own /dev/usb-vhci).
#   SCALE=N        multiplies the URB counts
#   CPUS=LIST      the CPUs the whole run may use, as taskset takes them
#                  (default: the last CPU alone; CPUS=all: no pinning)
#   arguments      go to the benchmark (--relay-twice: a second bare relay in
#                  the bridge's place, to see the measurement's own noise;
#                  --against-whole-packet-reads: the bridge without its receive
#                  buffer in the bare relay's place, to see what the buffer gains)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
# The benchmark is built on the test harness: turned on again here, since the
# other benchmarks share this build folder and turn the tests off.
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON -DBUILD_TESTING=ON >/dev/null
ninja -C "$build" vhci_bridge_bench >/dev/null
# On one CPU every path's processes and threads share it the same way. Given
# two, the scheduler places the relay's, controller's and client's threads
# differently from one process to the next, and two identical relays then
# differ by up to 30% in a run (see README.md).
cpus=${CPUS:-$(($(nproc) - 1))}
pin=()
if [ "$cpus" != all ]; then
    pin=(taskset -c "$cpus")
    echo "CPUs: $cpus (CPUS=all for no pinning)"
fi
"${pin[@]}" "$build/bin/vhci_bridge_bench" "$@" "${SCALE:-1}"
