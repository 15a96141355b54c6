#!/usr/bin/env bash
# The installed bridge unit on a booted host in the test VM: Debian's kernel
# (as in scripts/test-vm.sh) boots a Debian 12 root tree with systemd as its
# init, the tree shared from here over 9p (an overlay over a cached tree,
# thrown away after the run). Inside, a check unit installs the packages of
# out/ with dpkg, starts a vhci-bridge@ instance and has the sample client's
# keyboard enumerated through it by the kernel's USB/IP host controller
# (scripts/vm/suites/bridge-unit.sh). Run as root.
#   bash scripts/vm/booted.sh [SUITE...]   (default: scripts/vm/suites/bridge-unit.sh)
# Uses the packages in out/ and the client in build-pkg/, as
# scripts/package.sh leaves them (run here when missing). The tree is made
# with debootstrap when missing (a few minutes, from deb.debian.org).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
# shellcheck source=scripts/vm/vm-lib.sh
. scripts/vm/vm-lib.sh

suites=("$@")
((${#suites[@]})) || suites=(scripts/vm/suites/bridge-unit.sh)
why=$(vm_unusable)
if [ -n "$why" ]; then
  echo "SKIPPED: the booted VM check cannot run: $why"
  exit 0
fi
tree=$vm_cache/bookworm-systemd
includes=systemd,systemd-sysv,dbus,udev,kmod,libgoogle-perftools4,libcups2,cups-client
if [ ! -x "$tree/sbin/init" ]; then
  echo "making the root tree $tree (debootstrap; a few minutes)"
  rm -rf "$tree.new"
  if ! debootstrap --variant=minbase --include="$includes" bookworm "$tree.new" http://deb.debian.org/debian \
    >"$vm_cache/debootstrap.log" 2>&1; then
    tail -20 "$vm_cache/debootstrap.log"
    echo "FAIL: no root tree"
    exit 1
  fi
  mv "$tree.new" "$tree"
fi
debs=(out/tov-session-host_*.deb out/tov-session-host-standins_*.deb)
if [ ! -e "${debs[0]}" ] || [ ! -e "${debs[1]}" ] || [ ! -x build-pkg/bin/tov-usb-client ]; then
  bash scripts/package.sh >/dev/null || { echo "FAIL: package build"; exit 1; }
  debs=(out/tov-session-host_*.deb out/tov-session-host-standins_*.deb)
fi
vm_fetch || { echo "FAIL: no kernel for the VM"; exit 1; }

run=$(mktemp -d /var/tmp/tov-vm-booted.XXXXXX)
root=$run/root
mkdir -p "$run/upper" "$run/work" "$root"
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$run/upper,workdir=$run/work" "$root" ||
  { echo "FAIL: the overlay over $tree"; exit 1; }
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  umount "$root" 2>/dev/null
  if ((status)); then echo "kept: $run"; else rm -rf "$run"; fi
}
status=1
trap cleanup EXIT

# The tree: the packages and the client under /opt/tov-check, the modules of
# the VM's kernel, the suites under /vm and the check unit.
make_tree() {
  mkdir -p "$root/opt/tov-check/debs" "$root/opt/tov-check/bin" "$root/opt/tov-check/lib" \
    "$root/etc/tov-vm" "$root/vm/suites" &&
    cp "${debs[@]}" "$root/opt/tov-check/debs/" &&
    cp build-pkg/bin/tov-usb-client "$root/opt/tov-check/bin/" &&
    cp -P build-pkg/lib/*.so* "$root/opt/tov-check/lib/" &&
    : >"$root/etc/tov-vm/modules" && : >"$root/vm/suites/list" &&
    vm_add_modules "$root" vhci-hcd &&
    cp "$vm_tree/lib/modules/$vm_kver"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$vm_kver/" &&
    depmod -b "$root" "$vm_kver" &&
    cp scripts/vm/run-suites.sh scripts/vm/guest-lib.sh scripts/lib.sh "$root/vm/" &&
    install -m 0755 scripts/vm/booted-check "$root/vm/booted-check" &&
    for suite in "${suites[@]}"; do vm_add_suite "$root" "$suite" 900 || return 1; done &&
    cat >"$root/etc/systemd/system/tov-vm-check.service" <<'EOF' &&
[Unit]
Description=Checks of the test VM
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/vm/booted-check
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
EOF
    ln -sf /etc/systemd/system/tov-vm-check.service "$root/etc/systemd/system/multi-user.target.wants/"
}
# The initramfs only mounts the shared tree and hands over to its systemd.
make_initramfs() {
  vm_stage_new "$run/initramfs" &&
    vm_add_modules "$run/initramfs" virtio_pci 9pnet_virtio 9p &&
    install -m 0755 scripts/vm/init-shared-root "$run/initramfs/init" &&
    vm_pack "$run/initramfs" "$run/initrd.gz"
}
make_tree || { echo "FAIL: the root tree for the VM"; exit 1; }
make_initramfs || { echo "FAIL: the initramfs"; exit 1; }

vm_memory=1024M
vm_qemu_options=(-virtfs "local,path=$root,mount_tag=tovroot,security_model=passthrough,id=tovroot")
started=$SECONDS
vm_boot "$run/initrd.gz" "$run" 1500
qemu_status=$?
echo "qemu ended with status $qemu_status after $((SECONDS - started)) s"
vm_report "$run" && ((qemu_status == 0)) && status=0
exit $status
