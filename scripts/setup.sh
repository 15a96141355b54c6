#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent; run as root on Debian 12 (bookworm) or 13 (trixie).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# The sanitizer and fuzzer runtimes come with the release's default clang,
# whose major version is part of the package name.
# shellcheck source=/dev/null
. /etc/os-release
case "${VERSION_ID:-}" in
  12) clang_major=14 ;;
  13) clang_major=19 ;;
  *)
    # Another release: ask apt which clang the default one is.
    apt-get update -qq
    clang_major=$(apt-cache depends clang | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1)
    [ -n "$clang_major" ] || { echo "setup: cannot tell the default clang of this release" >&2; exit 1; }
    ;;
esac

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libcups2-dev libgtk2.0-dev libgoogle-perftools-dev
  # tests, sanitizers, fuzzing, benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang "libclang-rt-$clang_major-dev"
  passwd util-linux procps psmisc strace
  # real peers: the CUPS scheduler and its tools, an X server for the pop-up
  cups cups-client cups-bsd
  xvfb xdotool x11-utils x11-apps imagemagick
  # packaging
  dpkg-dev file fakeroot
  # package checks: lintian, unit sandbox ratings and verification, logrotate
  lintian systemd logrotate
  # the booted check: a Debian root tree started with systemd as its init
  debootstrap systemd-container
  # the VM check: Debian's kernel under software emulation, its modules'
  # dependencies resolved here, an initramfs packed (scripts/test-vm.sh)
  qemu-system-x86 kmod cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
