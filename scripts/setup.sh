#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libcups2-dev libgtk2.0-dev libgoogle-perftools-dev
  # tests, sanitizers, fuzzing, benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  passwd util-linux procps psmisc strace
  # real peers: the CUPS scheduler and its tools, an X server for the pop-up
  cups cups-client cups-bsd
  xvfb xdotool x11-utils x11-apps imagemagick
  # packaging
  dpkg-dev file fakeroot
  # package checks: lintian, unit sandbox ratings and verification, logrotate
  lintian systemd logrotate
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
