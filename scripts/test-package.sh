#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt-get, checks
# what it put where, runs the backend's discovery from its installed place, and
# removes it again. Leaves the machine as it found it (a package that was
# installed before is put back).
set -uo pipefail
cd "$(dirname "$0")/.."
fail=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; fail=1; fi
}

deb=$(bash scripts/package.sh | tail -1) || { echo "package build failed"; exit 1; }
echo "package: $deb"
dpkg-deb -f "$deb" Depends | sed 's/^/  Depends: /'
check "dependencies were computed from the programs' libraries" \
  bash -c "dpkg-deb -f '$deb' Depends | grep -q libcups2"

was_installed=$(dpkg-query -W -f='${Status}' tov-session-host 2>/dev/null | grep -c 'install ok installed')
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null 2>&1
check "apt-get installs the package" dpkg-query -W tov-session-host

backend="$(cups-config --serverbin)/backend/cups-tov"
mode_owner() { stat -c '%a %U:%G' "$1"; }
check "cups-tov in the backend folder, 0700 root:root" test "$(mode_owner "$backend")" = "700 root:root"
for p in tovcupsd vhci-bridge tovmsdaemon; do check "/usr/sbin/$p" test -x "/usr/sbin/$p"; done
for p in tovlpr tovsdcutil usb-notify cdm-dump wcam-query popup-dialog; do check "/usr/bin/$p" test -x "/usr/bin/$p"; done
check "tovprinters is a link to tovlpr" test "$(readlink /usr/bin/tovprinters)" = tovlpr
for l in tovbase tovspool tovmsg tovwatch usb_vhci; do
  check "lib$l.so in the library folder" bash -c "ls /usr/lib/*/lib$l.so /usr/lib/lib$l.so 2>/dev/null | grep -q ."
done
check "programs link tcmalloc" bash -c "ldd /usr/sbin/tovcupsd | grep -q tcmalloc"
check "systemd units" test -f /lib/systemd/system/tovcupsd.service -a -f "/lib/systemd/system/vhci-bridge@.service"
check "man pages" bash -c "ls /usr/share/man/man8/tovcupsd.8* /usr/share/man/man1/tovlpr.1* >/dev/null"
out=$("$backend" 2>&1)
check "backend discovery from its installed place: '$out'" test "$out" = 'file cups-tov:/ "Virtual TOV Printer" "CUPS-TOV"'

if [ "$was_installed" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tov-session-host >/dev/null 2>&1
  check "apt-get removes (purges) the package" bash -c "! dpkg-query -W -f='\${Status}' tov-session-host 2>/dev/null | grep -q 'install ok'"
  check "nothing of it is left in the backend folder" test ! -e "$backend"
  check "no program left in /usr/sbin" test ! -e /usr/sbin/tovcupsd
fi
exit $fail
