#!/bin/bash
# vhci-bridge on the kernel's USB/IP host controller, with the sample client's
# USB stick (tov-usb-client --storage): the kernel's usb-storage and sd drivers
# make a disk of it with the backing file's size; 16 MiB of random data
# written and read back with O_DIRECT, and found in the backing file once the
# client ended; a file system made, a file written, the stick unplugged and
# plugged again and the file read back; then a client killed in the middle of
# a write: the disk goes, no task hangs, and the next client is served.
# Its helpers run through check and wait_for.
# shellcheck disable=SC2317
# shellcheck source=scripts/vm/guest-lib.sh
. /vm/guest-lib.sh
bridge_pid='' writer_pid='' client3_pid='' # set by start

sock=/run/tov/vhci.sock
vendor=f055 product=4d53
image=$work/stick.img
mib=$((1 << 20))
# Not a whole number of 512-byte blocks: the stick shows the whole blocks only.
image_bytes=$((32 * mib + 300))
blocks=$((image_bytes / 512))

# The sysfs folder of the stick's USB device, or nothing.
device_dir() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = "$vendor:$product" ] && echo "$d" && return 0
  done
  return 1
}
# The name of the disk the kernel made (sda, ...), or nothing.
disk_name() {
  local d
  for d in /sys/block/sd*; do
    [ -e "$d/size" ] && echo "${d##*/}" && return 0
  done
  return 1
}
no_disk() { ! disk_name >/dev/null; }
trimmed() { # file: its first line without the spaces around it (SCSI pads its strings)
  local v
  read -r v <"$1" && echo "$v"
}
no_task_blocked() { # nothing in uninterruptible sleep
  ! grep -l '^State:.*D (disk sleep)' /proc/[0-9]*/status >/dev/null 2>&1
}
gone() { ! kill -0 "$1" 2>/dev/null; }
sectors_written() { # disk: sectors written since it was made (/sys/block/DISK/stat, field 7)
  local f
  read -ra f <"/sys/block/$1/stat" 2>/dev/null || return 1
  echo "${f[6]}"
}
written_at_least() { # disk, sectors
  local n
  n=$(sectors_written "$1") && ((n >= $2))
}
disconnects() { dmesg | grep -c 'USB disconnect'; }

# A client plugged in with the image (client N); sets disk and dev once the
# kernel made a disk of it and checked it.
plug() { # n
  local n=$1 device iface
  start "client$n" tov-usb-client --storage "$image" "$sock"
  check "client $n: the kernel enumerated a device $vendor:$product" wait_for 60 device_dir || return 1
  device=$(device_dir)
  check "client $n: high speed (480 Mbit/s)" wait_for 10 eval "[ \"\$(cat $device/speed)\" = 480 ]"
  iface=$device/${device##*/}:1.0
  check "client $n: its interface is taken by usb-storage" \
    wait_for 30 eval "[ \"\$(basename \"\$(readlink $iface/driver)\")\" = usb-storage ]" || return 1
  check "client $n: a disk was made" wait_for 60 disk_name || return 1
  disk=$(disk_name)
  dev=/dev/$disk
  check "client $n: $dev is a block device of $blocks 512-byte blocks (the backing file's $image_bytes bytes)" \
    wait_for 20 eval "[ -b $dev ] && [ \"\$(cat /sys/block/$disk/size)\" = $blocks ]" || return 1
  check "client $n: the disk is the stick: vendor \"TOV\", model \"Sample Storage\"" \
    eval "[ \"\$(trimmed /sys/block/$disk/device/vendor)\" = TOV ] && [ \"\$(trimmed /sys/block/$disk/device/model)\" = 'Sample Storage' ]"
}
# Client N unplugged by SIGTERM: it ends with status 0 and the disk goes.
unplug() { # n
  local n=$1 pid_var="client$1_pid" s
  kill -TERM "${!pid_var}"
  check "client $n: the disk is gone after SIGTERM" wait_for 30 no_disk
  check "client $n ended" wait_for 30 gone "${!pid_var}" || return 1
  wait "${!pid_var}"
  s=$?
  check "client $n ended with status 0 (it was $s)" test "$s" = 0
}

mkdir -p /run/tov /mnt/stick
head -c "$image_bytes" /dev/zero >"$image"
start bridge vhci-bridge "$sock"
check "vhci-bridge listening on $sock" \
  wait_for 20 eval "has_text $work/bridge.log 'server listen OK' && [ -S $sock ]" || give_up

# 16 MiB of random data through the disk with O_DIRECT (no page cache on
# either side of the check), then in the backing file.
plug 1 || give_up
head -c $((16 * mib)) /dev/urandom >"$work/data"
check "client 1: 16 MiB of random data written to $dev with O_DIRECT" \
  dd if="$work/data" of="$dev" bs=1M oflag=direct conv=notrunc,fsync 2>"$work/dd.out"
check "client 1: 16 MiB read back from $dev with O_DIRECT, equal" \
  eval "dd if=$dev bs=1M count=16 iflag=direct 2>>$work/dd.out | cmp - $work/data"
unplug 1
check "the backing file keeps its $image_bytes bytes" test "$(stat -c %s "$image")" = "$image_bytes"
check "the backing file's first 16 MiB are the data written" eval "head -c $((16 * mib)) $image | cmp - $work/data"
check "the rest of the backing file is still zero" \
  test "$(tail -c +$((16 * mib + 1)) "$image" | tr -d '\0' | wc -c)" = 0

# A file system: made, mounted, a file written, unmounted; the stick
# unplugged, plugged again, and the file read back.
plug 2 || give_up
check "client 2: an ext2 file system made on $dev" eval "mke2fs -q $dev >$work/mkfs.out 2>&1"
check "client 2: $dev mounted" mount -t ext2 "$dev" /mnt/stick || give_up
head -c $((3 * mib + 1234)) /dev/urandom >"$work/file"
check "client 2: a file of 3 MiB + 1234 bytes written to it" cp "$work/file" /mnt/stick/file
check "client 2: $dev unmounted" umount /mnt/stick
unplug 2
plug 3 || give_up
check "client 3: $dev mounted again" mount -t ext2 -o ro "$dev" /mnt/stick || give_up
check "client 3: the file read back equal" cmp /mnt/stick/file "$work/file"
check "client 3: $dev unmounted" umount /mnt/stick

# Client 3 killed in the middle of a write of the whole disk through the page
# cache (dd's fsync waits on the pages' writeback, a wait the kernel's
# hung-task detector watches; it never reports a wait for O_DIRECT I/O, which
# the block layer sleeps in slices shorter than its limit). The detector is
# set to report a task blocked for 10 s, and checks every 10 s: a task blocked
# since the kill is in the kernel log within 20 s of it; the check waits 25 s.
# Every task in uninterruptible sleep, whatever it waits for, is checked apart.
dead_before=$(disconnects)
start writer dd if=/dev/zero of="$dev" bs=1M count=32 conv=notrunc,fsync
check "client 3: a write of 32 MiB to $dev is under way (1 MiB of it on the disk)" \
  wait_for 60 eval "written_at_least $disk 2048 && ! gone $writer_pid" || give_up
written=$(sectors_written "$disk")
kill -KILL "$client3_pid"
killed=$SECONDS
limit=$(cat /proc/sys/kernel/hung_task_timeout_secs)
echo 10 >/proc/sys/kernel/hung_task_timeout_secs
check "the hung-task detector's limit is 10 s" test "$(cat /proc/sys/kernel/hung_task_timeout_secs)" = 10
check "the writer was still writing when client 3 was killed ($written of $blocks sectors written)" eval "! gone $writer_pid"
check "the kernel reports the USB device disconnected" wait_for 30 eval "((\$(disconnects) > $dead_before))"
check "the disk $disk is gone" wait_for 60 no_disk
check "the writer ended" wait_for 60 gone "$writer_pid"
wait "$writer_pid"
s=$?
check "the writer's dd ended with a failure (status $s), as its disk went" test "$s" != 0
check "no task stays in uninterruptible sleep" wait_for 20 no_task_blocked
while ((SECONDS - killed < 25)); do sleep 1; done
check "no hung task reported in the $((SECONDS - killed)) s after the kill (the detector's limit: 10 s)" \
  eval "! dmesg | grep -E 'blocked for more than|hung_task' >&2"
echo "$limit" >/proc/sys/kernel/hung_task_timeout_secs
check "vhci-bridge is still running" eval "! gone $bridge_pid"

# The next client is served: the disk it makes holds what its backing file holds.
plug 4 || give_up
head -c $((blocks * 512)) "$image" >"$work/expect"
check "client 4: the whole disk read with O_DIRECT equals the backing file's whole blocks" \
  eval "dd if=$dev bs=1M iflag=direct 2>>$work/dd.out | cmp - $work/expect"
check "client 4: 1 MiB written and read back with O_DIRECT" \
  eval "head -c $mib /dev/urandom >$work/one && dd if=$work/one of=$dev bs=1M oflag=direct conv=notrunc,fsync 2>>$work/dd.out &&
    dd if=$dev bs=1M count=1 iflag=direct 2>>$work/dd.out | cmp - $work/one"
unplug 4
finish
