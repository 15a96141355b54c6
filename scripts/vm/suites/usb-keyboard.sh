#!/bin/bash
# vhci-bridge on the kernel's USB/IP host controller, with the sample client's
# HID keyboard: enumerated by the kernel's USB core as the client declares it,
# taken by usbhid, made an input device whose key events are the client's key
# reports, listed by usbip; then a client killed while the kernel waits on a
# control transfer, and the next client served as the first.
# Its helpers run through check and wait_for.
# shellcheck disable=SC2317
# shellcheck source=scripts/vm/guest-lib.sh
. /vm/guest-lib.sh
bridge_pid='' client1_pid='' client2_pid='' client3_pid='' control_pid='' # set by start

sock=/run/tov/vhci.sock
vendor=f055 product=4b42

# The sysfs folder of the device with our ids, or nothing.
device_dir() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = "$vendor:$product" ] && echo "$d" && return 0
  done
  return 1
}
sysfs_is() { # file under the device's folder, expected text
  [ "$(cat "$device/$1" 2>/dev/null)" = "$2" ]
}
no_task_blocked() { # nothing in uninterruptible sleep
  ! grep -l '^State:.*D (disk sleep)' /proc/[0-9]*/status >/dev/null 2>&1
}
usbip_port() {
  usbip port >"$work/usbip-port.out" 2>&1
  cat "$work/usbip-port.out"
}

# A client plugged in (client N, started with the given options), its keyboard
# enumerated and checked in sysfs; sets device and event.
plug() { # n, client options...
  local n=$1 iface input; shift
  start "client$n" tov-usb-client "$@" "$sock"
  check "client $n: the kernel enumerated a device $vendor:$product" wait_for 60 device_dir || return 1
  device=$(device_dir)
  check "client $n: manufacturer \"TOV\"" wait_for 10 sysfs_is manufacturer TOV
  check "client $n: product \"TOV Sample Keyboard\"" sysfs_is product "TOV Sample Keyboard"
  check "client $n: serial \"0001\"" sysfs_is serial 0001
  check "client $n: USB 2.00, configuration 1 of 1, full speed (12 Mbit/s)" \
    eval 'sysfs_is version " 2.00" && sysfs_is bConfigurationValue 1 && sysfs_is bNumConfigurations 1 && sysfs_is speed 12'
  iface=$device/${device##*/}:1.0
  check "client $n: interface 0 is HID boot keyboard (03/01/01), taken by usbhid" \
    wait_for 30 eval "sysfs_is ${iface##*/}/bInterfaceClass 03 && sysfs_is ${iface##*/}/bInterfaceSubClass 01 &&
      sysfs_is ${iface##*/}/bInterfaceProtocol 01 && [ \"\$(basename \"\$(readlink $iface/driver)\")\" = usbhid ]" || return 1
  check "client $n: an input device was made" wait_for 30 eval "ls -d $iface/*/input/input*/event* >/dev/null 2>&1" || return 1
  input=$(ls -d "$iface"/*/input/input*)
  event=/dev/input/$(basename "$(ls -d "$input"/event*)")
  check "client $n: input device \"$(cat "$input/name")\" at $event" \
    eval "[ \"\$(cat $input/name)\" = 'TOV TOV Sample Keyboard' ] && wait_for 10 test -c $event"
}

# The client's key reports read back from the input device as key events:
# "hi" is KEY_H (35) and KEY_I (23), each pressed and released.
type_keys() { # n
  local n=$1 pid_var="client$1_pid"
  start "reader$n" tov-vm-helper keys "$event" 4 60000
  check "client $n: a reader has $event open" wait_for 10 has_line "$work/reader$n.log" ready || return 1
  kill -USR1 "${!pid_var}"
  check "client $n: the keys \"hi\" read back as key events from $event" \
    wait_for 60 eval "[ \"\$(grep '^key' $work/reader$n.log | tr '\n' ,)\" = 'key 35 down,key 35 up,key 23 down,key 23 up,' ]"
}

mkdir -p /run/tov
start bridge vhci-bridge "$sock"
check "vhci-bridge listening on $sock" \
  wait_for 20 eval "has_text $work/bridge.log 'server listen OK' && [ -S $sock ]" || give_up

# The first client: typing, then unplugging its keyboard itself.
plug 1 --keys-on-signal --keys hi || give_up
usbip_port
check "usbip port: a port in use at full speed with $vendor:$product" \
  eval "grep -qE '^Port [0-9]+: <Port in Use> at Full Speed\(12Mbps\)$' $work/usbip-port.out &&
    grep -qF '($vendor:$product)' $work/usbip-port.out"
type_keys 1 || give_up
check "client 1 unplugged its keyboard and ended cleanly" \
  wait_for 30 eval "! kill -0 $client1_pid 2>/dev/null && [ \"\$(tail -1 $work/client1.log)\" = done ]"
check "the kernel saw the device go" wait_for 30 eval '! device_dir'
usbip_port
check "usbip port: no port in use" eval "! grep -q 'Port in Use' $work/usbip-port.out"

# The second client, stopped while the kernel waits on a control transfer
# that has crossed the bridge to it, then killed.
plug 2 --stay || give_up
node=/dev/bus/usb/$(printf '%03d/%03d' "$(cat "$device/busnum")" "$(cat "$device/devnum")")
check "client 2: its usbfs node $node" wait_for 10 test -c "$node" || give_up
kill -STOP "$client2_pid"
sent=$(grep -c '^\[SEND\].*\[CONTROL\].*buffer_length\[18\]' "$work/bridge.log")
start control tov-vm-helper control "$node"
check "a control transfer to the stopped client crossed the bridge" \
  wait_for 30 eval "[ \$(grep -c '^\[SEND\].*\[CONTROL\].*buffer_length\[18\]' $work/bridge.log) -gt $sent ]"
check "the control transfer is still waiting" eval "kill -0 $control_pid && ! has_text $work/control.log ended"
kill -KILL "$client2_pid"
check "the waiting control transfer ended with an error once the client was killed" \
  wait_for 30 has_text "$work/control.log" "control transfer ended: "
check "the kernel saw the device go" wait_for 30 eval '! device_dir'
check "no task stays in uninterruptible sleep" wait_for 20 no_task_blocked
check "vhci-bridge is still running and ended that connection" \
  eval "kill -0 $bridge_pid && wait_for 20 has_text $work/bridge.log 'client read thread exit'"
usbip_port
check "usbip port: no port in use" eval "! grep -q 'Port in Use' $work/usbip-port.out"

# The next client is served as the first.
plug 3 --keys-on-signal --keys hi || give_up
type_keys 3
check "client 3 unplugged its keyboard and ended cleanly" \
  wait_for 30 eval "! kill -0 $client3_pid 2>/dev/null && [ \"\$(tail -1 $work/client3.log)\" = done ]"
check "the kernel saw the device go" wait_for 30 eval '! device_dir'
finish
