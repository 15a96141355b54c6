#!/usr/bin/env bash
# Builds the Debian packages and checks them twice: what they hold, without
# touching the host (scripts/test-package-contents.sh), then an install,
# upgrade and purge cycle on this machine that puts the host back on every exit
# (scripts/test-package-cycle.sh). Run as root, under /tmp/tov-host.lock.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
mapfile -t debs < <(bash scripts/package.sh 2>"$build_log")
((${#debs[@]} == 3)) || { echo "package build failed: ${debs[*]}"; tail -40 "$build_log"; exit 1; }
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_[^/]*\.deb$"; }
programs_deb=$(deb_of tov-session-host)
standins_deb=$(deb_of tov-session-host-standins)
popup_deb=$(deb_of tov-popup-dialog)
printf 'package: %s\n' "${debs[@]}"
status=0
bash scripts/test-package-contents.sh "$programs_deb" "$standins_deb" "$popup_deb" || status=1
bash scripts/test-package-cycle.sh "$programs_deb" "$standins_deb" "$popup_deb" "$PWD/build-pkg" || status=1
exit $status
