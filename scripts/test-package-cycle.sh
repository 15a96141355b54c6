#!/usr/bin/env bash
# Installs the Debian packages on this machine with apt-get, checks the
# installed system (scripts/test-installed.sh), upgrades the packages over
# themselves and purges them, checking what the maintainer scripts did and
# asked of the init system at each step. Puts the host back as it found it on
# every exit, also when stopped or failed half-way: packages that were not
# installed before are purged, the spool it moved aside is put back, and what
# it made in the shared folders is removed.
#   bash scripts/test-package-cycle.sh PROGRAMS.deb STANDINS.deb POPUP.deb BUILD_DIR
# BUILD_DIR holds the peers for scripts/test-installed.sh. Run as root, under
# /tmp/tov-host.lock.
# Most functions here run only through check or the trap.
# shellcheck disable=SC2317
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
export DEBIAN_FRONTEND=noninteractive
fail=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; fail=1; fi
}
[ $# = 4 ] || { echo "usage: bash scripts/test-package-cycle.sh PROGRAMS.deb STANDINS.deb POPUP.deb BUILD_DIR" >&2; exit 2; }
programs_deb=$1 standins_deb=$2 popup_deb=$3 build_dir=$4
programs_pkg=$(dpkg-deb -f "$programs_deb" Package)
standins_pkg=$(dpkg-deb -f "$standins_deb" Package)
popup_pkg=$(dpkg-deb -f "$popup_deb" Package)
packages=("$popup_pkg" "$programs_pkg" "$standins_pkg")
private_dir=tov-session-host # under the library folder
units=/usr/lib/systemd/system
instance=vhci-bridge@run-tov-check.sock.service # an instance an administrator enabled

# --- what the host has now, put back on every exit -----------------------------
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = 'install ok installed' ]; }
any_before=0
for p in "${packages[@]}"; do installed "$p" && any_before=1; done
existed() { if [ -e "$1" ]; then echo 1; else echo 0; fi; }
had_var_rvl=$(existed /var/rvl); had_log_rvl=$(existed /var/log/rvl); had_run_tov=$(existed /run/tov)
had_spool=$(existed /var/spool/cups-tov)
had_run_systemd=$(existed /run/systemd)
log_files_before=$(ls -A /var/log/rvl 2>/dev/null)
declare -A log_size_before
for f in /var/log/rvl/*; do [ -f "$f" ] && log_size_before[$f]=$(stat -c %s "$f"); done
rvl_files_before=$(ls -A /var/rvl 2>/dev/null)
recorder=$(mktemp -d)
calls=$recorder/calls
: >"$calls"
# Purging removes the spool: one that was here before (the main job's) is kept
# aside and put back afterwards.
if ((had_spool)); then cp -a /var/spool/cups-tov "$recorder/spool"; fi

restore() { # folder, names before, existed before: removes what this run added
  local dir=$1 before=$2 had=$3 name
  [ -d "$dir" ] || return 0
  while IFS= read -r name; do
    [ -n "$name" ] && ! grep -qxF "$name" <<<"$before" && rm -rf "${dir:?}/$name"
  done < <(ls -A "$dir")
  ((had)) || rmdir "$dir" 2>/dev/null || true
}
put_back() {
  if ((!any_before)); then
    for p in "${packages[@]}"; do
      if dpkg-query -W "$p" >/dev/null 2>&1; then pkg_apt purge "${packages[@]}" >/dev/null 2>&1; break; fi
    done
  fi
  rm -rf /var/spool/cups-tov
  if ((had_spool)); then cp -a "$recorder/spool" /var/spool/cups-tov; fi
  restore /var/log/rvl "$log_files_before" "$had_log_rvl"
  restore /var/rvl "$rvl_files_before" "$had_var_rvl"
  if ((had_run_tov)); then install -d -m 0755 /run/tov; else rm -rf /run/tov; fi
  ((had_run_systemd)) || rmdir /run/systemd 2>/dev/null
  rm -rf "$recorder"
}
trap put_back EXIT
trap 'exit 1' INT TERM HUP

# --- the init system's side ----------------------------------------------------
# Without systemd as init, the maintainer scripts' requests to it are recorded:
# a private /run/systemd/system tells them an init is there, and systemctl and
# deb-systemd-invoke on PATH write down their arguments. deb-systemd-helper is
# the real one (it makes the enable links), and its own offline calls
# (systemctl --root=/ ...) are carried out.
mkdir "$recorder/bin"
for tool in systemctl deb-systemd-invoke; do
  cat >"$recorder/bin/$tool" <<REC
#!/bin/sh
echo "$tool \$*" >> "$calls"
case "$tool \$*" in "systemctl --root="*) exec /usr/bin/systemctl "\$@" ;; esac
exit 0
REC
  chmod 0755 "$recorder/bin/$tool"
done
real_init=0; [ -d /run/systemd/system ] && real_init=1
((real_init || had_run_systemd)) || mkdir /run/systemd # the mount point of the private one
pkg_apt() { # apt-get arguments...; without an init system, under the recorder
  : >"$calls"
  if ((real_init)); then apt-get -y -qq "$@"; return; fi
  # apt-get gives dpkg a PATH of its own (DPkg::Path): the recorder goes first in it.
  # shellcheck disable=SC2016 # the words are the inner shell's
  unshare --mount sh -c 'mount -t tmpfs tov-init /run/systemd && mkdir /run/systemd/system && exec "$@"' \
    _ apt-get -y -qq -o DPkg::Path="$recorder/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$@"
}
recorded() { grep -qxF "$1" "$calls"; }
show_calls() { if [ -s "$calls" ]; then sed 's/^/    asked: /' "$calls"; fi; }
no_call() { ! grep -q "$1" "$calls"; }
apt_step() { # apt-get arguments...: prints apt's output when it fails
  pkg_apt "$@" >"$recorder/apt.log" 2>&1 || cat "$recorder/apt.log"
  show_calls
}

# --- installation ---------------------------------------------------------------
echo "--- install, upgrade over itself, purge"
mode_owner() { stat -c '%a %U:%G' "$1"; }
all_installed() { local p; for p in "$@"; do installed "$p" || return 1; done; }
asked_running_systemd() { grep '^systemctl' "$calls" | grep -v -e 'daemon-reload' -e '--root='; }
only_private() { # library name: found in the private folder, and packaged nowhere else
  ls /usr/lib/*/"$private_dir/$1" >/dev/null 2>&1 && ! grep -qv "/$private_dir/" <<<"$(dpkg -S "$1" 2>/dev/null)"
}
links_to() { grep -q "$2" <<<"$(ldd "$1")"; } # ELF file, text in ldd's output (read whole)
new_records() { # what was written to the record files since this check began
  local f
  for f in /var/log/rvl/*; do
    [ -f "$f" ] && tail -c +$((${log_size_before[$f]:-0} + 1)) "$f"
  done
}
# Without an init nothing ran, so nothing was recorded; under one the started
# tovcupsd records its start, and no other program (a maintainer script's) may.
installation_records() {
  local records
  records=$(new_records)
  if ((!real_init)); then test -z "$records"; return; fi
  [ -z "$records" ] || ! grep -qv $'^[^\t]*\ttovcupsd\t' <<<"$records"
}
units_verify() { [ -z "$(systemd-analyze verify --man=no "$units/tovcupsd.service" "$units/vhci-bridge@.service" "$units/vhci-bridge@.path" 2>&1)" ]; }

# cups-config comes with CUPS's development files, which a host seldom has.
backend="$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend/cups-tov"
apt_step install "$standins_deb" "$programs_deb" "$popup_deb"
check "apt-get installs the three packages" all_installed "${packages[@]}"
if ((real_init)); then
  check "tovcupsd is running after installation" systemctl is-active --quiet tovcupsd.service
else
  check "installation started tovcupsd" recorded "deb-systemd-invoke start tovcupsd.service"
  check "installation reloaded the units" recorded "systemctl --system daemon-reload"
fi
check "tovcupsd enabled (multi-user.target.wants link)" test -L /etc/systemd/system/multi-user.target.wants/tovcupsd.service
((real_init)) || check "no call to a running systemd but daemon-reload" test -z "$(asked_running_systemd)"
check "cups-tov in the backend folder, 0700 root:root" test "$(mode_owner "$backend")" = "700 root:root"
for p in tovcupsd vhci-bridge tovmsdaemon; do check "/usr/sbin/$p" test -x "/usr/sbin/$p"; done
for p in tovlpr tovsdcutil usb-notify cdm-dump wcam-query popup-dialog; do check "/usr/bin/$p" test -x "/usr/bin/$p"; done
check "tovprinters is a link to tovlpr" test "$(readlink /usr/bin/tovprinters)" = tovlpr
for l in tovbase tovspool tovmsg tovwatch usb_vhci; do
  check "lib$l.so only in the private folder" only_private "lib$l.so"
done
check "tovcupsd finds libtovbase in the private folder" links_to /usr/sbin/tovcupsd "/$private_dir/libtovbase.so"
check "libtovspool finds its own libtovbase" links_to "$(ls /usr/lib/*/$private_dir/libtovspool.so)" "libtovbase.so => .*/$private_dir/"
check "programs link tcmalloc" links_to /usr/sbin/tovcupsd tcmalloc
check "systemd units in $units" test -f "$units/tovcupsd.service" -a -f "$units/vhci-bridge@.service" -a -f "$units/vhci-bridge@.path"
check "systemd-analyze verify: units clean" units_verify
for page in man8/tovcupsd.8.gz man1/tovlpr.1.gz man1/popup-dialog.1.gz; do
  check "man page $page" test -f "/usr/share/man/$page"
done
check "/var/rvl and /run/tov made, root 0755" \
  test "$(mode_owner /var/rvl) $(mode_owner /run/tov)" = "755 root:root 755 root:root"
check "/var/log/rvl root 0755" test "$(mode_owner /var/log/rvl)" = "755 root:root"
if ((real_init)); then
  check "no record made by the installation but the started tovcupsd's" installation_records
else
  check "no record made by the installation" installation_records
fi
logrotate_reads() { logrotate -d "/etc/logrotate.d/$programs_pkg" >/dev/null 2>&1; }
check "logrotate reads its configuration" logrotate_reads
out=$("$backend" 2>&1)
check "backend discovery from its installed place: '$out'" test "$out" = 'file cups-tov:/ "Virtual TOV Printer" "CUPS-TOV"'
check "the installed programs at work (scripts/test-installed.sh)" bash scripts/test-installed.sh "$build_dir"

# --- upgrade ----------------------------------------------------------------------
apt_step install --reinstall "$standins_deb" "$programs_deb" "$popup_deb"
check "apt-get upgrades the packages over themselves" installed "$programs_pkg"
if ((real_init)); then
  check "tovcupsd is running after the upgrade" systemctl is-active --quiet tovcupsd.service
else
  check "the upgrade did not stop tovcupsd" no_call "stop"
  check "the upgrade restarted tovcupsd" recorded "deb-systemd-invoke restart tovcupsd.service"
  check "the upgrade restarted running bridges" recorded "deb-systemd-invoke try-restart vhci-bridge@*.service"
fi
check "tovcupsd still enabled" test -L /etc/systemd/system/multi-user.target.wants/tovcupsd.service

# --- purge ---------------------------------------------------------------------------
if ((any_before)); then
  echo "  (the packages were installed before this check: left installed)"
  exit $fail
fi
# What a host has when the packages go: a bridge instance the administrator
# enabled, sockets a stopped daemon and bridge left, a user's spooled job.
systemctl --root=/ enable "$instance" >/dev/null 2>&1
check "an administrator's bridge instance enabled" test -L "/etc/systemd/system/multi-user.target.wants/$instance"
leave_socket() { perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or exit 1' "$1"; }
[ -e /var/rvl/.tovcups ] || leave_socket /var/rvl/.tovcups
leave_socket /run/tov/check.sock
check "stale sockets at /var/rvl/.tovcups and in /run/tov" test -S /var/rvl/.tovcups -a -S /run/tov/check.sock
mkdir -p /var/spool/cups-tov/tov-check && echo job >/var/spool/cups-tov/tov-check/tov.check
apt_step purge "${packages[@]}"
purged() { ! grep -q -e 'ok installed' -e config-files -e half- <<<"$(dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null)"; }
check "apt-get purges the packages" purged "${packages[@]}"
if ((real_init)); then
  check "removal stopped tovcupsd" test "$(systemctl is-active tovcupsd.service)" != active
else
  check "removal stopped tovcupsd and every bridge" recorded "deb-systemd-invoke stop tovcupsd.service vhci-bridge@*.service vhci-bridge@*.path"
fi
check "nothing left in the backend folder" test ! -e "$backend"
check "no program left" test ! -e /usr/sbin/tovcupsd -a ! -e /usr/bin/tovlpr -a ! -e /usr/bin/popup-dialog
check "no stand-in left" test -z "$(ls -d /usr/lib/*/"$private_dir" 2>/dev/null)"
ours_in_systemd() { # links, state and masks of our units that systemd or deb-systemd-helper keep
  find /etc/systemd/system /var/lib/systemd -name '*tovcupsd*' -o -name 'vhci-bridge@*' 2>/dev/null
}
check "no enable link (the instance's too), state or mask left: '$(ours_in_systemd | tr '\n' ' ')'" test -z "$(ours_in_systemd)"
check "no configuration left" test ! -e "/etc/logrotate.d/$programs_pkg" -a ! -e "/usr/lib/tmpfiles.d/$programs_pkg.conf"
check "the print spool is gone" test ! -e /var/spool/cups-tov
check "the bridges' socket folder is gone" test ! -e /run/tov
check "tovcupsd's socket is gone" test ! -e /var/rvl/.tovcups
check "/var/rvl and /var/log/rvl stay (shared with the host's services)" test -d /var/rvl -a -d /var/log/rvl

put_back
trap - EXIT
check "the host is as before: /var/log/rvl, /var/rvl, /run/tov, /var/spool/cups-tov" \
  test "$(existed /var/log/rvl)$(existed /var/rvl)$(existed /run/tov)$(existed /var/spool/cups-tov)" = \
       "$had_log_rvl$had_var_rvl$had_run_tov$had_spool"
exit $fail
