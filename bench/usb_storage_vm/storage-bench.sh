#!/bin/bash
# The USB stick benchmark's guest suite (run.sh boots it): per run,
# vhci-bridge and the bare relay on the kernel's USB/IP host controller, a
# sample client's USB stick behind each (a 64 MiB backing file in the
# guest's memory), and usb-block-seqio writing then reading 64 MiB of each
# disk with O_DIRECT, in 1 MiB calls, in the order bridge, relay, relay,
# bridge (relay first in even runs). The kernel command line gives tov.runs.
# Each transfer's figures go to the results as "figure RUN OP RELAY SECONDS
# MBPS GUEST_BUSY_PERCENT GUEST_SYS_PERCENT RELAY_CPU CLIENT_CPU" (CPU in
# seconds of the guest's clock, from /proc).
# Its helpers run through check and wait_for.
# shellcheck disable=SC2317
# shellcheck source=scripts/vm/guest-lib.sh
. /vm/guest-lib.sh
bridge_pid='' relay_pid='' client_bridge_pid='' client_relay_pid='' # set by start
declare -A relay_of client_of disk_of # per relay name (bridge, relay): its pids and disk

runs=$(sed -n 's/.*tov\.runs=\([0-9]*\).*/\1/p' /proc/cmdline)
mkdir -p /run/tov
mib=64

disks() {
  local d
  for d in /sys/block/sd*; do [ -e "$d" ] && echo "${d##*/}"; done
}
disk_count_is() { [ "$(disks | wc -l)" = "$1" ]; }

# A stick behind the relay at the socket; sets disk once the kernel made it.
plug() { # name, socket
  local before
  before=$(disks)
  truncate -s "${mib}M" "/tmp/$1.img"
  start "client_$1" tov-usb-client --storage "/tmp/$1.img" "$2"
  wait_for 90 eval "[ \$(disks | wc -l) -gt $(wc -w <<<"$before") ]" || return 1
  disk=$(disks | grep -vxF -e "${before:-none}")
  wait_for 20 test -b "/dev/$disk"
}

ticks() { # CPU ticks of a process (all threads), user and system
  local f
  read -ra f <"/proc/$1/stat" 2>/dev/null || { echo 0; return; }
  echo $((f[13] + f[14]))
}
cpu_line() { # the guest's busy and system ticks
  local name user nice system idle iowait irq softirq rest
  read -r name user nice system idle iowait irq softirq rest </proc/stat
  : "$name" "$rest"
  echo "$((user + nice + system + irq + softirq)) $((system + irq + softirq)) $((user + nice + system + idle + iowait + irq + softirq))"
}

# One timed transfer; its figures as a result line.
measure() { # run, op (write|read), relay name (bridge|relay), disk, seed
  local run=$1 op=$2 which=$3 disk=$4 seed=$5 relay client a b r0 c0 r1 c1 line s
  relay=${relay_of[$which]} client=${client_of[$which]}
  read -ra a <<<"$(cpu_line)"
  r0=$(ticks "$relay") c0=$(ticks "$client")
  line=$(usb-block-seqio "$op" "/dev/$disk" "$mib" --seed "$seed" 2>&1)
  s=$?
  read -ra b <<<"$(cpu_line)"
  r1=$(ticks "$relay") c1=$(ticks "$client")
  echo "$run $op $which: $line" >>"$work/seqio.log"
  check "run $run: $op of $mib MiB through the $which${op/write/}${op/read/, read back equal}: $line" \
    test "$s" = 0 || return 1
  # "write 64 MiB in 9.876 s: 6.8 MB/s[, equal]"
  local seconds=${line#* in } mbps=${line#*: }
  seconds=${seconds%% s*} mbps=${mbps%% MB/s*}
  local total=$((b[2] - a[2]))
  ((total > 0)) || total=1
  result "figure $run $op $which $seconds $mbps $(((b[0] - a[0]) * 100 / total)) $(((b[1] - a[1]) * 100 / total))" \
    "$(awk -v t=$((r1 - r0)) 'BEGIN { printf "%.2f", t / 100 }')" "$(awk -v t=$((c1 - c0)) 'BEGIN { printf "%.2f", t / 100 }')"
}

for ((run = 1; run <= ${runs:-5}; run++)); do
  pids=()
  start bridge vhci-bridge /run/tov/bridge.sock
  start relay vhci_bare_relay --ports /run/tov/relay.sock
  check "run $run: the bridge and the bare relay listen" \
    wait_for 20 eval "has_text $work/bridge.log 'server listen OK' && has_text $work/relay.log listening" || give_up
  check "run $run: a disk behind the bridge" plug bridge /run/tov/bridge.sock || give_up
  disk_of[bridge]=$disk
  check "run $run: a disk behind the bare relay" plug relay /run/tov/relay.sock || give_up
  disk_of[relay]=$disk
  relay_of=([bridge]=$bridge_pid [relay]=$relay_pid) client_of=([bridge]=$client_bridge_pid [relay]=$client_relay_pid)
  if ((run % 2)); then order=(bridge relay relay bridge); else order=(relay bridge bridge relay); fi
  for op in write read; do
    for which in "${order[@]:0:2}"; do
      measure "$run" "$op" "$which" "${disk_of[$which]}" "$run" || give_up
    done
    order=("${order[@]:2}" "${order[@]:0:2}")
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  check "run $run: the disks went" wait_for 60 disk_count_is 0
  wait
  rm -f /run/tov/*.sock /tmp/bridge.img /tmp/relay.img
done
cat "$work/seqio.log"
finish
