#!/bin/bash
# The kernel's USB/IP host controller itself, before anything of ours uses it:
# it is there with its ports, it takes one end of a socketpair at a port, and
# at once asks for the device descriptor on the other end.
# shellcheck source=scripts/vm/guest-lib.sh
. /vm/guest-lib.sh

vhci=/sys/devices/platform/vhci_hcd.0
check "the controller $vhci is there with a status file" test -r "$vhci/status" || give_up
ports=$(grep -c '^hs' "$vhci/status")
check "its status lists high-speed ports ($ports)" test "$ports" -gt 0
tov-vm-helper attach-probe "$vhci" 0 2 >"$work/probe.log" 2>&1
cat "$work/probe.log"
check "a socketpair end attached at port 0, full speed" has_text "$work/probe.log" "attached: 0 "
# CMD_SUBMIT (1), direction IN (1), endpoint 0, GET_DESCRIPTOR of the device, 64 bytes.
check "the kernel sent CMD_SUBMIT GET_DESCRIPTOR(device, 64) on the other end" \
  grep -qE '^command 1 seqnum [0-9]+ devid 65538 direction 1 ep 0 length 64 setup 80 06 00 01 00 00 40 00$' "$work/probe.log"
check "the port is free again after detach" wait_for 10 grep -qE '^hs +0000 +004 ' "$vhci/status"
finish
