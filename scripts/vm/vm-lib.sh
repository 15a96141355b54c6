# shellcheck shell=bash
# The test VM, host side: Debian's kernel image fetched and unpacked into a
# cache folder (never installed here), an initramfs made of busybox, bash,
# the programs under test with their libraries, the kernel modules they need
# and the guest's check suites (scripts/vm/suites), booted with
# qemu-system-x86_64 (software emulation; no KVM is assumed). Sourced by
# scripts/test-vm.sh and the VM benchmarks; they call, in this order:
#
#   vm_fetch                    the kernel tree: sets vm_kver and vm_tree
#   vm_stage_new DIR            an initramfs tree with busybox, bash, usbip and the guest's init
#   vm_add_programs DIR FILE... programs, into /bin, with their ldd-resolved libraries
#   vm_add_modules DIR MOD...   modules with their dependencies, loaded in order at boot
#   vm_add_suite DIR FILE [SECONDS]  a guest suite, run in order at boot within its limit
#   vm_pack DIR INITRD          the cpio archive
#   vm_boot INITRD OUT SECONDS  boots it: OUT/console.log (kernel and init), OUT/results.log
#   vm_report OUT               prints the results; status 0 when every suite ran to its end and passed
#
# The guest writes its results to its second serial port only (one line each,
# "TOV-VM ..."; scripts/vm/run-suites.sh), and the host reads them once qemu
# has exited.

vm_cache=/var/cache/tov-test/vm
vm_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
vm_qemu=qemu-system-x86_64
vm_memory=${vm_memory:-512M}
vm_qemu_options=() # more options for qemu

# Why qemu cannot run here, or nothing when it can.
vm_unusable() {
  command -v "$vm_qemu" >/dev/null || { echo "$vm_qemu is not installed (package qemu-system-x86)"; return; }
  "$vm_qemu" -version >/dev/null 2>&1 || { echo "$vm_qemu does not start: $("$vm_qemu" -version 2>&1 | head -1)"; return; }
}

# The kernel package that linux-image-amd64 names in the apt lists (updated once when they name none).
vm_kernel_package() {
  local p
  p=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
  if [ -z "$p" ]; then
    apt-get update -qq >&2 || return 1
    p=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
  fi
  [ -n "$p" ] && echo "$p"
}

vm_download() { # folder, package...: the .deb files, the lists updated once if a version is gone
  (cd "$1" && shift && { apt-get -qq -o APT::Sandbox::User=root download "$@" ||
    { apt-get update -qq && apt-get -qq -o APT::Sandbox::User=root download "$@"; }; })
}

# Sets vm_kver (e.g. 6.1.0-58-amd64) and vm_tree: the kernel package, busybox
# (static), usbip and usb.ids unpacked into one tree under the cache, with its
# modules.dep made. A tree made before is used as it is; without the network
# the newest tree in the cache is used.
vm_fetch() {
  local package tmp deb
  mkdir -p "$vm_cache"
  exec {vm_lock}>"$vm_cache/lock"
  flock "$vm_lock"
  package=$(vm_kernel_package)
  if [ -z "$package" ]; then
    package=$(find "$vm_cache" -maxdepth 2 -name made -path '*/tree-*' -printf '%h\n' 2>/dev/null | sort -V | tail -1)
    package=${package##*/tree-}
    [ -n "$package" ] && package=linux-image-$package
    echo "vm: the apt lists name no linux-image-amd64 kernel; using the cached $package" >&2
  fi
  if [ -z "$package" ]; then
    echo "vm: no kernel package known and none in $vm_cache" >&2
    flock -u "$vm_lock"
    return 1
  fi
  vm_kver=${package#linux-image-}
  vm_tree=$vm_cache/tree-$vm_kver
  if [ ! -e "$vm_tree/made" ]; then
    echo "vm: fetching $package, busybox-static, usbip and usb.ids into $vm_tree" >&2
    tmp=$(mktemp -d "$vm_cache/new.XXXXXX")
    mkdir "$tmp/debs" "$tmp/root"
    if vm_download "$tmp/debs" "$package" busybox-static usbip usb.ids; then
      for deb in "$tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp/root" || break; done &&
        depmod -b "$tmp/root" "$vm_kver" && touch "$tmp/root/made" &&
        rm -rf "$vm_tree" && mv "$tmp/root" "$vm_tree"
    fi
    rm -rf "$tmp"
  fi
  flock -u "$vm_lock"
  [ -e "$vm_tree/made" ] || { echo "vm: could not fetch and unpack $package" >&2; return 1; }
  [ -f "$vm_tree/boot/vmlinuz-$vm_kver" ] || { echo "vm: $vm_tree holds no kernel" >&2; return 1; }
}

# Copies a dynamically linked file's libraries into the tree: the loader
# where the program looks for it, every other library into the loader's
# default folder (our own libraries too: the programs' RUNPATH, relative to
# the build folder, finds nothing in the guest, and the loader falls back).
vm_add_libraries() { # dir, file
  local dir=$1 name arrow path rest
  while read -r name arrow path rest; do
    if [ "$arrow" = "=>" ] && [ -f "$path" ]; then
      cp -L "$path" "$dir/lib/x86_64-linux-gnu/$name"
    elif [ "${name:0:1}" = / ] && [ -f "$name" ]; then
      mkdir -p "$dir$(dirname "$name")"
      cp -L "$name" "$dir$name"
    elif [ "$arrow" = "=>" ] && [ "$path" = "not" ]; then
      echo "vm: $2 needs $name, which is not found here" >&2
      return 1
    fi
    : "$rest"
  done < <(ldd "$2" 2>/dev/null)
}

vm_add_programs() { # dir, program...
  local dir=$1 p; shift
  for p in "$@"; do
    cp -L "$p" "$dir/bin/" || return 1
    vm_add_libraries "$dir" "$p" || return 1
  done
}

vm_add_modules() { # dir, module...: each with what it needs, in load order
  local dir=$1 m word path
  shift
  for m in "$@"; do
    # "insmod PATH" per module, dependencies first; "builtin NAME" for the built-in ones.
    while read -r word path; do
      [ "$word" = insmod ] || continue
      path=${path%% *}
      path=${path#"$vm_tree"}
      grep -qxF "$path" "$dir/etc/tov-vm/modules" && continue
      mkdir -p "$dir$(dirname "$path")"
      cp "$vm_tree$path" "$dir$path" || return 1
      echo "$path" >>"$dir/etc/tov-vm/modules"
    done < <(modprobe -d "$vm_tree" -S "$vm_kver" --show-depends "$m") || return 1
    grep -q "/${m//-/[-_]}\.ko$" "$dir/etc/tov-vm/modules" || { echo "vm: no module $m in $vm_tree" >&2; return 1; }
  done
}

vm_add_suite() { # dir, suite script, time limit in seconds (default 120)
  cp "$2" "$1/vm/suites/" || return 1
  echo "$(basename "$2" .sh) ${3:-120}" >>"$1/vm/suites/list"
}

vm_stage_new() { # dir
  local dir=$1 applet
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,dev,etc/tov-vm,lib/x86_64-linux-gnu,lib64,proc,root,run,sys,tmp,usr/sbin,usr/share/misc,var/log,vm/suites}
  : >"$dir/etc/tov-vm/modules"
  : >"$dir/vm/suites/list"
  cp "$vm_tree/bin/busybox" "$dir/bin/"
  for applet in $("$vm_tree/bin/busybox" --list); do
    [ -e "$dir/bin/$applet" ] || ln -s busybox "$dir/bin/$applet"
  done
  rm -f "$dir/bin/bash" "$dir/bin/sh"
  vm_add_programs "$dir" "$(command -v bash)" || return 1
  ln -s bash "$dir/bin/sh"
  cp "$vm_tree/usr/sbin/usbip" "$dir/usr/sbin/" && vm_add_libraries "$dir" "$dir/usr/sbin/usbip" || return 1
  cp "$vm_tree/usr/share/misc/usb.ids" "$dir/usr/share/misc/" || return 1
  echo 'root:x:0:0:root:/root:/bin/bash' >"$dir/etc/passwd"
  echo 'root:x:0:' >"$dir/etc/group"
  cp "$vm_scripts/init" "$dir/init"
  cp "$vm_scripts/run-suites.sh" "$vm_scripts/guest-lib.sh" "$vm_scripts/../lib.sh" "$dir/vm/"
  chmod 0755 "$dir/init"
}

vm_pack() { # dir, initrd
  (cd "$1" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$2"
}

# Boots the initramfs; the guest powers off after its suites. Status: qemu's,
# 124 when the time ran out.
vm_boot() { # initrd, output folder, seconds
  local initrd=$1 out=$2 seconds=$3
  mkdir -p "$out"
  rm -f "$out/console.log" "$out/results.log"
  timeout --kill-after=10 "$seconds" "$vm_qemu" -machine q35 -cpu max -smp 1 -m "$vm_memory" \
    -display none -monitor none -no-reboot -nic none \
    -serial "file:$out/console.log" -serial "file:$out/results.log" \
    -kernel "$vm_tree/boot/vmlinuz-$vm_kver" -initrd "$initrd" "${vm_qemu_options[@]}" \
    -append "console=ttyS0 panic=-1 loglevel=4 ${vm_append:-}" </dev/null >"$out/qemu.log" 2>&1
}

# Prints the guest's results; status 0 when every suite listed at boot ended
# with status 0, nothing failed and the guest reached its end.
vm_report() { # output folder
  local out=$1 word rest status=0 done=0 fails=0
  declare -A began=() ended=()
  [ -s "$out/results.log" ] || { echo "FAIL: the guest wrote no results (console: $out/console.log)"; return 1; }
  while read -r word rest; do
    case $word in
    ok) echo "ok    $rest" ;;
    FAIL) echo "FAIL  $rest"; fails=$((fails + 1)) ;;
    suite) echo "--- guest suite $rest"; began[$rest]=1 ;;
    end) ended[${rest%% *}]=${rest##* } ;;
    done) done=1 ;;
    note) echo "      $rest" ;;
    *) echo "      $word $rest" ;;
    esac
  done < <(tr -d '\r' <"$out/results.log" | sed -n 's/^TOV-VM //p')
  for word in "${!began[@]}"; do
    [ "${ended[$word]:-none}" = 0 ] || { echo "FAIL  suite $word ended with status ${ended[$word]:-none (it did not end)}"; status=1; }
  done
  ((done)) || { echo "FAIL  the guest did not reach its end (console: $out/console.log)"; status=1; }
  ((${#began[@]})) || { echo "FAIL  no suite ran"; status=1; }
  ((fails == 0)) || status=1
  return $status
}
