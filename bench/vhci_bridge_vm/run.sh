#!/usr/bin/env bash
# URB round trips of small control and interrupt transfers through vhci-bridge
# against the bare relay, both on the kernel's USB/IP host controller, in the
# test VM (Debian's kernel under qemu, scripts/vm/vm-lib.sh): each run starts
# both relays and a sample client behind each, and sends the same URBs to both
# devices through usbfs in alternating slices (README.md). Run as root.
#   RUNS=N     runs in the VM (default 5); the summary is their median
#   SCALE=N    multiplies the URB counts
#   CLOCK=host the guest's clock follows the host's time (default: it counts
#              the instructions the guest executes, so the host's load is not
#              measured; README.md)
#   CPUS=LIST  the host CPUs qemu may use, as taskset takes them (default: the
#              last CPU alone; CPUS=all: no pinning)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
runs=${RUNS:-5}
cd "$root"
# shellcheck source=scripts/vm/vm-lib.sh
. scripts/vm/vm-lib.sh
why=$(vm_unusable)
[ -z "$why" ] || { echo "the VM cannot run: $why" >&2; exit 1; }

programs=(vhci-bridge vhci_bare_relay tov-usb-client tov-vm-urb-bench)
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON -DBUILD_TESTING=ON >/dev/null
ninja -C "$build" "${programs[@]}" >/dev/null
vm_fetch
echo "kernel: $vm_kver"

out=$(mktemp -d /tmp/tov-vm-bench.XXXXXX)
stage=$out/initramfs
vm_stage_new "$stage"
vm_add_programs "$stage" "${programs[@]/#/$build/bin/}"
# No HID driver: the keyboard interface stays free for usbfs, and no driver
# polls its interrupt endpoint beside the benchmark.
vm_add_modules "$stage" vhci-hcd
vm_add_suite "$stage" bench/vhci_bridge_vm/urb-bench.sh $((runs * 400))
vm_pack "$stage" "$out/initrd.gz"
rm -rf "$stage"

cpus=${CPUS:-$(($(nproc) - 1))}
if [ "$cpus" != all ]; then
  taskset -cp "$cpus" $$ >/dev/null
  echo "host CPUs for qemu: $cpus (CPUS=all for no pinning)"
fi
export vm_append="tov.runs=$runs tov.scale=${SCALE:-1}"
# The guest's clock counts executed instructions (16 ns each), not the host's
# time: what other work on the host takes from qemu then shows in no figure.
if [ "${CLOCK:-instructions}" = instructions ]; then vm_qemu_options=(-icount 'shift=4,sleep=off'); fi
status=0
vm_boot "$out/initrd.gz" "$out" $((runs * 400 + 120)) || { echo "qemu ended with status $?"; status=1; }
vm_report "$out" || status=1

# The median of the runs per workload.
echo
echo "median of $runs runs (b/relay: each run's median of six rounds; cpu b/r: relay CPU per URB)"
sed -n 's/^TOV-VM figure //p' "$out/results.log" | tr -d '\r' | sort -k2,2 -k5,5g | awk '
  { key=$2; bridge[key]=bridge[key] " " $3; relay[key]=relay[key] " " $4; ratio[key, ++n[key]]=$5; cpu[key]=cpu[key] " " $6 }
  END {
    for (k in n) {
      r = n[k] % 2 ? ratio[k, (n[k] + 1) / 2] : (ratio[k, n[k] / 2] + ratio[k, n[k] / 2 + 1]) / 2
      printf "%-14s b/relay median %.2f, runs %s..%s (bridge URB/s:%s; relay URB/s:%s; cpu b/r:%s)\n", k, r, ratio[k, 1], ratio[k, n[k]], bridge[k], relay[k], cpu[k]
    }
  }' | sort
echo "results: $out/results.log, console: $out/console.log"
exit $status
