#!/usr/bin/env bash
# Sequential O_DIRECT throughput of the sample client's USB stick through
# vhci-bridge against the bare relay, both on the kernel's USB/IP host
# controller, in the test VM (Debian's kernel under qemu,
# scripts/vm/vm-lib.sh): each run writes and reads 64 MiB on a disk behind
# each relay (README.md). Run as root.
#   RUNS=N     runs in the VM (default 5); the summary is their median
#   CLOCK=host the guest's clock follows the host's time (default: it counts
#              the instructions the guest executes, so the host's load is not
#              measured)
#   CPUS=LIST  the host CPUs qemu may use, as taskset takes them (default: the
#              last CPU alone; CPUS=all: no pinning)
#   PERF=FILE  records qemu with perf into FILE (perf record -g) meanwhile
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
runs=${RUNS:-5}
cd "$root"
# shellcheck source=scripts/vm/vm-lib.sh
. scripts/vm/vm-lib.sh
why=$(vm_unusable)
[ -z "$why" ] || { echo "the VM cannot run: $why" >&2; exit 1; }

programs=(vhci-bridge vhci_bare_relay tov-usb-client usb-block-seqio)
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON >/dev/null
nice ninja -C "$build" "${programs[@]}" >/dev/null
vm_fetch
echo "kernel: $vm_kver"

out=$(mktemp -d /tmp/tov-vm-storage.XXXXXX)
stage=$out/initramfs
vm_stage_new "$stage"
vm_add_programs "$stage" "${programs[@]/#/$build/bin/}"
vm_add_modules "$stage" vhci-hcd usb-storage sd_mod
vm_add_suite "$stage" bench/usb_storage_vm/storage-bench.sh $((runs * 600))
vm_pack "$stage" "$out/initrd.gz"
rm -rf "$stage"

cpus=${CPUS:-$(($(nproc) - 1))}
if [ "$cpus" != all ]; then
  taskset -cp "$cpus" $$ >/dev/null
  echo "host CPUs for qemu: $cpus (CPUS=all for no pinning)"
fi
# Two 64 MiB backing files in the guest's memory, beside its page cache.
vm_memory=768M
export vm_append="tov.runs=$runs"
# The guest's clock counts executed instructions (16 ns each), not the host's
# time: what other work on the host takes from qemu then shows in no figure.
if [ "${CLOCK:-instructions}" = instructions ]; then vm_qemu_options=(-icount 'shift=4,sleep=off'); fi
echo "host load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
if [ -n "${PERF:-}" ]; then
  (
    until qemu=$(pgrep -n -f "qemu-system-x86_64 .*$out/initrd.gz"); do sleep 0.2; done
    exec perf record -q -g -o "$PERF" -p "$qemu" >"$out/perf.log" 2>&1
  ) &
fi
TIMEFORMAT="qemu: %R s of wall clock, %U s user CPU, %S s system CPU on the host"
time vm_boot "$out/initrd.gz" "$out" $((runs * 600 + 120)) || { echo "qemu ended with status $?"; status=1; }
echo "host load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
wait
vm_report "$out" | grep -v '^ok ' || true
vm_report "$out" >/dev/null || status=1

# Per op, the median over the runs of bridge time / bare relay time, and the MB/s.
echo
echo "median of $runs runs; MB/s (10^6 bytes) in the guest's clock (${CLOCK:-instructions}); USB 2.0 high speed: 53.2 MB/s"
sed -n 's/^TOV-VM figure //p' "$out/results.log" | tr -d '\r' | awk '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { s[$1, $2, $3] = $4; m[$2, $3] = m[$2, $3] " " sprintf("%.2f", 64 * 1048576 / $4 / 1e6); busy[$2, $3] = busy[$2, $3] " " $6; sys[$2, $3] = sys[$2, $3] " " $7
    cpu_relay[$2, $3] = cpu_relay[$2, $3] " " $8; cpu_client[$2, $3] = cpu_client[$2, $3] " " $9; runs[$1] = 1; ops[$2] = 1 }
  END {
    for (op in ops) {
      ratios = ""
      for (r in runs) ratios = ratios " " sprintf("%.3f", s[r, op, "bridge"] / s[r, op, "relay"])
      printf "%-5s bridge / bare relay (time): median %.3f, runs%s\n", op, median(ratios), ratios
      for (w = 1; w <= 2; w++) {
        which = w == 1 ? "bridge" : "relay"
        printf "      %-6s MB/s median %.2f (runs%s) = %.3f of 53.2; guest busy %% median %s, system %% %s; relay CPU s median %s, client CPU s %s\n",
          which, median(m[op, which]), m[op, which], median(m[op, which]) / 53.2, median(busy[op, which]), median(sys[op, which]),
          median(cpu_relay[op, which]), median(cpu_client[op, which])
      }
    }
  }'
echo "results: $out/results.log, console: $out/console.log"
exit $status
