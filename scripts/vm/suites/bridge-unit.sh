#!/bin/bash
# On a booted host (scripts/vm/booted.sh): the packages installed with dpkg
# under systemd, the kernel's USB/IP controller loaded, a vhci-bridge@
# instance enabled and started, and the sample client's keyboard enumerated by
# the kernel through that instance, in its own sandbox; the unit's exposure.
# Its helpers run through check and wait_for.
# shellcheck disable=SC2317
# shellcheck source=scripts/vm/guest-lib.sh
. /vm/guest-lib.sh
client_pid='' # set by start

sock=/run/tov/vhci.sock
unit=vhci-bridge@$(systemd-escape --path "$sock").service
device_dir() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = f055:4b42 ] && return 0
  done
  return 1
}

dpkg -i /opt/tov-check/debs/*.deb >"$work/dpkg.log" 2>&1
check "the packages installed with dpkg under systemd" test $? = 0 || give_up
if [ ! -d /sys/devices/platform/vhci_hcd.0 ]; then
  modprobe vhci-hcd
fi
check "the kernel's USB/IP controller is there" test -d /sys/devices/platform/vhci_hcd.0 || give_up
systemctl enable --now "$unit" >"$work/enable.log" 2>&1
check "$unit enabled, active and listening" \
  wait_for 60 eval "systemctl is-active -q $unit && test -S $sock" || give_up
start client /opt/tov-check/bin/tov-usb-client --stay "$sock"
check "the kernel enumerated the sample keyboard through the unit's bridge" wait_for 90 device_dir
check "the controller's status shows a port in use" \
  eval "grep -qE '^hs +[0-9]+ +006 ' /sys/devices/platform/vhci_hcd.0/status"
kill "$client_pid"
check "the device went with the client" wait_for 30 eval '! device_dir'
check "the instance is still active" systemctl is-active -q "$unit"
systemd-analyze security --no-pager "$unit" >"$work/security.log" 2>&1
result note "$(grep -F 'Overall exposure level' "$work/security.log")"
journalctl -b -u "$unit" --no-pager >"$work/journal.log" 2>&1
finish
