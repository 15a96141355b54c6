#!/usr/bin/env bash
# The main job: builds the programs and shows them at work on this machine.
# (Grows with each program; for now it builds, installs into a staging folder
# and runs each program once.)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install build >/dev/null
echo "installed into a staging folder:"
(cd "$stage" && find . -type f -o -type l | sort | sed 's/^\./  /')
for p in vhci-bridge tovcupsd cups-tov tovlpr tovsdcutil usb-notify cdm-dump wcam-query popup-dialog tovmsdaemon; do
  echo "built: $p ($(ldd "build/bin/$p" | grep -c tcmalloc) tcmalloc link)"
done
