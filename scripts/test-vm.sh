#!/usr/bin/env bash
# USB redirection on a real kernel: boots Debian's own kernel (fetched into
# /var/cache/tov-test/vm, never installed here) under qemu with an initramfs
# holding vhci-bridge, the sample client and their libraries, and runs the
# guest suites of scripts/vm/suites against the kernel's USB/IP host
# controller and its USB core, HID and input drivers. Prints one line per
# check and exits non-zero when any failed. Run as root, after the build of
# scripts/test.sh (it builds what it needs into build/ when missing).
# Skipped, with a message saying why, only when qemu cannot run at all. The
# guest's console is kept after a failure (TOV_VM_KEEP=1: always).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
# shellcheck source=scripts/vm/vm-lib.sh
. scripts/vm/vm-lib.sh

started=$SECONDS
why=$(vm_unusable)
if [ -n "$why" ]; then
  echo "SKIPPED: the VM checks cannot run: $why"
  exit 0
fi

build=$root/build
programs=(vhci-bridge tov-usb-client tov-vm-helper)
if ! cmake -S . -B "$build" -G Ninja -DTOV_WERROR=ON >/dev/null || ! nice ninja -C "$build" "${programs[@]}" >/dev/null; then
  echo "FAIL: the programs for the VM did not build"
  exit 1
fi

vm_fetch || { echo "FAIL: no kernel for the VM"; exit 1; }
echo "kernel: $vm_kver ($vm_tree)"

out=$(mktemp -d /tmp/tov-vm.XXXXXX)
stage=$out/initramfs
make_initramfs() {
  vm_stage_new "$stage" &&
    vm_add_programs "$stage" "${programs[@]/#/$build/bin/}" &&
    vm_add_modules "$stage" vhci-hcd usbhid hid-generic evdev usb-storage sd_mod ext4 &&
    vm_add_suite "$stage" scripts/vm/suites/kernel-controller.sh 60 &&
    vm_add_suite "$stage" scripts/vm/suites/usb-keyboard.sh 180 &&
    vm_add_suite "$stage" scripts/vm/suites/usb-storage.sh 180 &&
    vm_pack "$stage" "$out/initrd.gz"
}
make_initramfs || { echo "FAIL: the initramfs could not be made"; exit 1; }
rm -rf "$stage"

booted=$SECONDS
vm_boot "$out/initrd.gz" "$out" 400
qemu_status=$?
echo "qemu ended with status $qemu_status after $((SECONDS - booted)) s (whole VM stage: $((SECONDS - started)) s)"
status=0
if ((qemu_status == 124)); then
  echo "FAIL  qemu: the guest did not end within its time"
  status=1
elif ((qemu_status)); then
  echo "FAIL  qemu: $(tail -3 "$out/qemu.log")"
  status=1
fi
vm_report "$out" || status=1
if ((status)) || [ "${TOV_VM_KEEP:-0}" = 1 ]; then
  echo "the guest's console: $out/console.log"
else
  rm -rf "$out"
fi
exit $status
