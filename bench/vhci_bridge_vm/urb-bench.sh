#!/bin/bash
# The VM benchmark's guest suite (run.sh boots it): per run, vhci-bridge and
# the bare relay on the kernel's USB/IP host controller, a sample client
# behind each, and tov-vm-urb-bench sending URBs to both devices through
# usbfs. The kernel command line gives tov.runs and tov.scale. Each run's
# table goes to the results as "note" lines, its figures as "figure RUN ...".
# Its helpers run through check and wait_for.
# shellcheck disable=SC2317
# shellcheck source=scripts/vm/guest-lib.sh
. /vm/guest-lib.sh
bridge_pid='' relay_pid='' # set by start

runs=$(sed -n 's/.*tov\.runs=\([0-9]*\).*/\1/p' /proc/cmdline)
scale=$(sed -n 's/.*tov\.scale=\([0-9]*\).*/\1/p' /proc/cmdline)
mkdir -p /run/tov

devices() { # the usbfs nodes of the sample devices, one a line
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = f055:4b42 ] || continue
    printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$d/busnum")" "$(cat "$d/devnum")"
  done
}
device_count_is() { [ "$(devices | wc -l)" = "$1" ]; }

# A client behind the relay at the socket; sets node to its device's usbfs
# node once the kernel configured it.
plug() { # name, socket
  local before
  before=$(devices)
  node=''
  start "$1" tov-usb-client --keys "" --stay --answer-all "$2"
  wait_for 60 eval "[ \$(devices | wc -l) -gt $(wc -w <<<"$before") ]" || return 1
  node=$(devices | grep -vxF -e "${before:-none}")
  wait_for 20 test -c "$node"
}

for ((run = 1; run <= ${runs:-5}; run++)); do
  pids=()
  start bridge vhci-bridge /run/tov/bridge.sock
  start relay vhci_bare_relay --ports /run/tov/relay.sock
  check "run $run: the bridge and the bare relay listen" \
    wait_for 20 eval "has_text $work/bridge.log 'server listen OK' && has_text $work/relay.log listening" || give_up
  check "run $run: a device behind the bridge" plug client-bridge /run/tov/bridge.sock || give_up
  bridge_node=$node
  check "run $run: a device behind the bare relay" plug client-relay /run/tov/relay.sock || give_up
  relay_node=$node
  tov-vm-urb-bench "${scale:-1}" "$bridge_node" "$bridge_pid" "$relay_node" "$relay_pid" >"$work/bench.log" 2>&1
  check "run $run: every URB completed" test $? = 0
  while IFS= read -r line; do
    case $line in
    figure*) result "figure $run ${line#figure }" ;;
    *) result "note $line" ;;
    esac
  done <"$work/bench.log"
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  check "run $run: the devices went" wait_for 30 device_count_is 0
  wait
  rm -f /run/tov/*.sock
done
finish
