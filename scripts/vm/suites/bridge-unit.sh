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
# The high-speed ports tovhostcheck's usb-vhci line reports free on the
# controller the bridge would use, when that is vhci_hcd.0 and the line ok;
# its whole report in $work/hostcheck-NAME.log.
free_ports() { # name
  tovhostcheck >"$work/hostcheck-$1.log" 2>&1
  sed -n 's/^ok    usb-vhci: .* the bridge uses the kernel.s USB\/IP controller vhci_hcd\.0: \([0-9]*\) of [0-9]* high-speed .*/\1/p' \
    "$work/hostcheck-$1.log"
}

# The tree has no CUPS scheduler, without which tovcupsd restarts every few
# seconds: it is not what this suite looks at.
systemctl mask tovcupsd.service >/dev/null 2>&1
dpkg -i /opt/tov-check/debs/*.deb >"$work/dpkg.log" 2>&1
check "the packages installed with dpkg under systemd" test $? = 0 || give_up
# Enabled and started before its controller is there, as at a boot without
# vhci-hcd: skipped by its start check, not failed; tovhostcheck says what to
# load. Then the module comes as README.Debian has it: a modules-load.d entry,
# which systemd-modules-load reads at boot (restarted here instead).
if [ ! -d /sys/devices/platform/vhci_hcd.0 ]; then
  systemctl enable "$unit" >"$work/enable.log" 2>&1 && systemctl start "$unit" >>"$work/enable.log" 2>&1
  check "no controller: $unit enabled, its start skipped by its condition, not failed" \
    test "$(systemctl show -P ActiveState "$unit")/$(systemctl show -P ConditionResult "$unit")/$(systemctl show -P Result "$unit")" = inactive/no/success
  tovhostcheck >"$work/hostcheck-none.log" 2>&1
  check "tovhostcheck: no controller fails, needed by $unit" \
    grep -qE "^FAIL +usb-vhci: /dev/usb-vhci: .*USB/IP controller is not loaded.* needed by $unit" "$work/hostcheck-none.log"
  check "tovhostcheck: its mend is modprobe vhci-hcd" has_text "$work/hostcheck-none.log" "mend: modprobe vhci-hcd"
  check "tovhostcheck: $unit waits for its controller (warn)" \
    grep -qE "^warn +vhci-bridge: $unit .* waits for /dev/usb-vhci or /sys/devices/platform/vhci_hcd.0" "$work/hostcheck-none.log"
  echo vhci-hcd >/etc/modules-load.d/tov-session-host.conf
  systemctl restart systemd-modules-load.service
fi
check "the kernel's USB/IP controller is there (modules-load.d)" test -d /sys/devices/platform/vhci_hcd.0 || give_up
systemctl enable --now "$unit" >"$work/enable.log" 2>&1
check "$unit enabled, active and listening" \
  wait_for 60 eval "systemctl is-active -q $unit && test -S $sock" || give_up
free_before=$(free_ports before)
check "tovhostcheck: the bridge uses the kernel's USB/IP controller vhci_hcd.0, ${free_before:-no} high-speed ports free" \
  test -n "$free_before"
result note "$(grep -E '^[a-zA-Z]+ +usb-vhci: ' "$work/hostcheck-before.log")"
check "tovhostcheck: $unit is active on $sock" \
  has_line "$work/hostcheck-before.log" "ok    vhci-bridge: $unit is active on $sock"
start client /opt/tov-check/bin/tov-usb-client --stay "$sock"
check "the kernel enumerated the sample keyboard through the unit's bridge" wait_for 90 device_dir
check "the controller's status shows a port in use" \
  eval "grep -qE '^hs +[0-9]+ +006 ' /sys/devices/platform/vhci_hcd.0/status"
free_during=$(free_ports during)
check "tovhostcheck: one high-speed port fewer free with the keyboard attached (${free_during:-none})" \
  test -n "$free_before" -a "${free_during:-x}" = "$((free_before - 1))"
kill "$client_pid"
check "the device went with the client" wait_for 30 eval '! device_dir'
check "the instance is still active" systemctl is-active -q "$unit"
systemd-analyze security --no-pager "$unit" >"$work/security.log" 2>&1
result note "$(grep -F 'Overall exposure level' "$work/security.log")"
exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/security.log")
check "the unit's exposure ${exposure:-unknown} is at most 1.5" \
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 1.5) }'
journalctl -b -u "$unit" --no-pager >"$work/journal.log" 2>&1
finish
