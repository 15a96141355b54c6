#!/usr/bin/env bash
# Builds the Debian packages and checks them: lintian, what each package holds,
# the programs' link and hardening properties, the systemd units' sandboxes;
# then installs them on this machine with apt-get, upgrades them over
# themselves and purges them, checking what the maintainer scripts did and
# asked of the init system at each step. A build against the host's own
# libraries is checked too. Leaves the machine as it found it (packages that were
# installed before are not purged). Run as root, under /tmp/tov-host.lock.
set -uo pipefail
cd "$(dirname "$0")/.."
fail=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; fail=1; fi
}
export DEBIAN_FRONTEND=noninteractive

programs_pkg=tov-session-host
standins_pkg=tov-session-host-standins
popup_pkg=tov-popup-dialog
private_dir=tov-session-host # under the library folder

build_log=$(mktemp)
mapfile -t debs < <(bash scripts/package.sh 2>"$build_log")
((${#debs[@]} == 3)) || { echo "package build failed: ${debs[*]}"; tail -40 "$build_log"; rm -f "$build_log"; exit 1; }
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_[^/]*\.deb$"; }
programs_deb=$(deb_of $programs_pkg)
standins_deb=$(deb_of $standins_pkg)
popup_deb=$(deb_of $popup_pkg)
version=$(dpkg-deb -f "$programs_deb" Version)
printf 'package: %s\n' "${debs[@]}"

echo "--- lintian"
# Debian 12's lintian asks for an init.d script beside a systemd unit (an
# informative tag that later releases dropped, and whose override they reject):
# only systemd units are shipped, so that tag is not asked for where it exists.
suppress=()
if lintian-explain-tags package-supports-alternative-init-but-no-init.d-script >/dev/null 2>&1; then
  suppress=(--suppress-tags package-supports-alternative-init-but-no-init.d-script)
fi
lint=$(lintian --pedantic -I --tag-display-limit 0 "${suppress[@]}" "${debs[@]}" out/*.ddeb 2>&1 | grep -v '^running with root privileges')
[ -z "$lint" ] || printf '%s\n' "$lint" | sed 's/^/  /'
check "lintian: no error" bash -c "! grep -q '^E:' <<<\"\$1\"" _ "$lint"
check "lintian: no warning left without an override" bash -c "! grep -q '^W:' <<<\"\$1\"" _ "$lint"
check "every override carries a written reason" \
  bash -c 'for f in packaging/debian/*.lintian-overrides; do awk "/^#/{r=1;next} /^\$/{r=0;next} {if(!r) exit 1}" "$f" || exit 1; done'

echo "--- what each package holds"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
deps() { dpkg-deb -f "$1" Depends; }
check "$programs_pkg depends on $standins_pkg (= $version)" bash -c "grep -qF '$standins_pkg (= $version)' <<<'$(deps "$programs_deb")'"
check "$programs_pkg: dependencies computed from the programs' libraries" bash -c "grep -q libcups2 <<<'$(deps "$programs_deb")'"
check "$programs_pkg does not pull GTK+ in" bash -c "! grep -q gtk <<<'$(deps "$programs_deb")'"
check "$programs_pkg holds no library and no popup-dialog" \
  bash -c "! grep -Eq '\.so|popup-dialog' <<<'$(contents "$programs_deb")'"
check "$popup_pkg holds popup-dialog and depends on GTK+ 2" \
  bash -c "grep -qx /usr/bin/popup-dialog <<<'$(contents "$popup_deb")' && grep -q libgtk2.0-0 <<<'$(deps "$popup_deb")'"
check "$standins_pkg: its libraries only in the private folder" \
  bash -c "grep '\.so' <<<'$(contents "$standins_deb")' | grep -v '^/usr/lib/[^/]*/$private_dir/lib[a-z_]*\.so$' | (! grep .)"
check "$standins_pkg: the five stand-ins" \
  test "$(contents "$standins_deb" | grep -c "/$private_dir/lib\(tovbase\|tovspool\|tovmsg\|tovwatch\|usb_vhci\)\.so$")" = 5
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  check "$name: copyright and changelog.gz" bash -c "c='$(contents "$deb")'; grep -qx /usr/share/doc/$name/copyright <<<\"\$c\" && grep -qx /usr/share/doc/$name/changelog.gz <<<\"\$c\""
done
check "$programs_pkg: logrotate configuration is a conffile" \
  bash -c "dpkg-deb -I '$programs_deb' conffiles | grep -qx /etc/logrotate.d/$programs_pkg"

echo "--- the programs' files: RUNPATH, stripped, hardened"
standin_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$private_dir
staged=$(mktemp -d)
for deb in "$programs_deb" "$standins_deb" "$popup_deb"; do dpkg-deb -x "$deb" "$staged"; done
elf_files=$(find "$staged" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
for f in $elf_files; do
  rel=${f#"$staged"}
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  case "$rel" in
    */popup-dialog) want="" ;;                       # links no stand-in
    */$private_dir/libtovspool.so) want='$ORIGIN' ;; # finds libtovbase beside it
    */$private_dir/*) want="" ;;
    *) want=$standin_dir ;;                          # the private folder alone
  esac
  check "$rel: RUNPATH '${runpath}'" test "$runpath" = "$want"
  check "$rel: stripped, no debug sections" bash -c "! readelf -S '$f' | grep -q '\.debug_\|\.symtab'"
  check "$rel: bound now, read-only relocations" bash -c "readelf -d '$f' | grep -q 'FLAGS.*BIND_NOW' && readelf -l '$f' | grep -q GNU_RELRO"
done
check "the stand-ins are 0644" bash -c "! find '$staged' -name 'lib*.so' ! -perm 0644 | grep -q ."

echo "--- systemd units"
for unit in tovcupsd.service vhci-bridge@.service; do
  limit=6.0; [ "$unit" = tovcupsd.service ] || limit=4.0
  exposure=$(systemd-analyze security --offline=true --no-pager "$staged/usr/lib/systemd/system/$unit" 2>/dev/null |
             sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  check "$unit: exposure ${exposure:-?} <= $limit" awk -v e="${exposure:-99}" -v l=$limit 'BEGIN{exit !(e <= l)}'
done
check "tovcupsd.service restarts whatever way the daemon ends" grep -qx 'Restart=always' "$staged/usr/lib/systemd/system/tovcupsd.service"
rm -rf "$staged"

echo "--- a build against the host's own libraries"
# The stand-ins just built play the host's libraries, found where a host's would be.
mapfile -t sysdebs < <(TOV_PKG_BUILD=build-pkg/system-libs TOV_PKG_OUT=out/system-libs bash scripts/package.sh \
  -DTOV_SYSTEM_HOST_LIBS=ON -DTOV_SYSTEM_USB_VHCI=ON \
  -DCMAKE_LIBRARY_PATH="$PWD/build-pkg/lib" -DCMAKE_INCLUDE_PATH="$PWD/host/usb_vhci" 2>"$build_log")
((${#sysdebs[@]})) || tail -40 "$build_log"
rm -f "$build_log"
check "two packages, no stand-in package: ${sysdebs[*]##*/}" \
  bash -c "((\$# == 2)) && ! printf '%s\n' \"\$@\" | grep -q standins" _ "${sysdebs[@]}"
sysprograms=$(printf '%s\n' "${sysdebs[@]}" | grep "/${programs_pkg}_")
check "it depends on no stand-in package" bash -c "[ -n '$sysprograms' ] && ! dpkg-deb -f '$sysprograms' Depends | grep -q standins"
staged=$(mktemp -d)
[ -n "$sysprograms" ] && dpkg-deb -x "$sysprograms" "$staged"
check "its programs carry no RUNPATH" \
  bash -c "for f in \$(find '$staged' -type f -perm -u+x); do readelf -d \"\$f\" | grep -q 'R.*PATH' && exit 1; done; true"
check "its programs link the host libraries by name" bash -c "readelf -d '$staged/usr/sbin/tovcupsd' | grep -q 'NEEDED.*\[libtovbase.so\]'"
rm -rf "$staged" out/system-libs

# ---------------------------------------------------------------------------
# Installation on this machine. Without systemd as init, the maintainer scripts'
# requests to it are recorded: a private /run/systemd/system tells them an init
# is there, and systemctl and deb-systemd-invoke on PATH write down their
# arguments. deb-systemd-helper is the real one (it makes the enable links).
echo "--- install, upgrade over itself, purge"
installed_before() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
any_before=0
for p in $programs_pkg $standins_pkg $popup_pkg; do installed_before $p && any_before=1; done

# What the host has now, to be put back at the end.
existed() { [ -e "$1" ] && echo 1 || echo 0; }
had_var_rvl=$(existed /var/rvl); had_log_rvl=$(existed /var/log/rvl); had_run_tov=$(existed /run/tov)
had_spool=$(existed /var/spool/cups-tov)
log_files_before=$(ls -A /var/log/rvl 2>/dev/null)
rvl_files_before=$(ls -A /var/rvl 2>/dev/null)

recorder=$(mktemp -d)
mkdir "$recorder/bin"
calls=$recorder/calls
# deb-systemd-helper's own offline calls (systemctl --root=/ preset, which makes
# the enable links) are carried out; anything that would talk to a running
# systemd is only written down.
for tool in systemctl deb-systemd-invoke; do
  cat > "$recorder/bin/$tool" <<REC
#!/bin/sh
echo "$tool \$*" >> "$calls"
case "$tool \$*" in "systemctl --root="*) exec /usr/bin/systemctl "\$@" ;; esac
exit 0
REC
  chmod 0755 "$recorder/bin/$tool"
done
real_init=0; [ -d /run/systemd/system ] && real_init=1
had_run_systemd=$(existed /run/systemd)
((real_init || had_run_systemd)) || mkdir /run/systemd # the mount point of the private one
pkg_apt() { # apt-get arguments...; without an init system, under the recorder
  : > "$calls"
  if ((real_init)); then apt-get -y -qq "$@"; return; fi
  # apt-get gives dpkg a PATH of its own (DPkg::Path): the recorder goes first in it.
  unshare --mount sh -c 'mount -t tmpfs tov-init /run/systemd && mkdir /run/systemd/system && exec "$@"' \
    _ apt-get -y -qq -o DPkg::Path="$recorder/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$@"
}
recorded() { grep -qxF "$1" "$calls"; }
show_calls() { [ -s "$calls" ] && sed 's/^/    asked: /' "$calls"; true; }
no_call() { ! grep -q "$1" "$calls"; }

backend="$(cups-config --serverbin)/backend/cups-tov"
pkg_apt install "$standins_deb" "$programs_deb" "$popup_deb" >"$recorder/apt.log" 2>&1 || cat "$recorder/apt.log"
check "apt-get installs the three packages" bash -c "dpkg-query -W $programs_pkg $standins_pkg $popup_pkg >/dev/null"
show_calls
if ((real_init)); then
  check "tovcupsd is running after installation" systemctl is-active --quiet tovcupsd.service
else
  check "installation started tovcupsd" recorded "deb-systemd-invoke start tovcupsd.service"
  check "installation reloaded the units" recorded "systemctl --system daemon-reload"
fi
check "tovcupsd enabled (multi-user.target.wants link)" test -L /etc/systemd/system/multi-user.target.wants/tovcupsd.service
check "the maintainer scripts call systemctl for daemon-reload only" \
  bash -c "! grep -h systemctl packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm | grep -v '^\s*#' | grep -v 'daemon-reload' | grep -q ."
check "no call to a running systemd but daemon-reload" bash -c "! grep '^systemctl' '$calls' | grep -v -e 'daemon-reload' -e '--root=' | grep -q ."

mode_owner() { stat -c '%a %U:%G' "$1"; }
check "cups-tov in the backend folder, 0700 root:root" test "$(mode_owner "$backend")" = "700 root:root"
for p in tovcupsd vhci-bridge tovmsdaemon; do check "/usr/sbin/$p" test -x "/usr/sbin/$p"; done
for p in tovlpr tovsdcutil usb-notify cdm-dump wcam-query popup-dialog; do check "/usr/bin/$p" test -x "/usr/bin/$p"; done
check "tovprinters is a link to tovlpr" test "$(readlink /usr/bin/tovprinters)" = tovlpr
for l in tovbase tovspool tovmsg tovwatch usb_vhci; do
  check "lib$l.so only in the private folder" \
    bash -c "ls /usr/lib/*/$private_dir/lib$l.so >/dev/null 2>&1 && ! dpkg -S 'lib$l.so' 2>/dev/null | grep -v '/$private_dir/' | grep -q ."
done
check "tovcupsd finds libtovbase in the private folder" bash -c "ldd /usr/sbin/tovcupsd | grep -q '/$private_dir/libtovbase.so'"
check "tovcupsd finds libtovspool's own libtovbase" bash -c "ldd /usr/lib/*/$private_dir/libtovspool.so | grep -q 'libtovbase.so => .*/$private_dir/'"
check "programs link tcmalloc" bash -c "ldd /usr/sbin/tovcupsd | grep -q tcmalloc"
check "systemd units" test -f /usr/lib/systemd/system/tovcupsd.service -a -f "/usr/lib/systemd/system/vhci-bridge@.service"
check "systemd-analyze verify: units clean" \
  bash -c "systemd-analyze verify --man=no /usr/lib/systemd/system/tovcupsd.service '/usr/lib/systemd/system/vhci-bridge@.service' 2>&1 | (! grep .)"
check "man pages" bash -c "ls /usr/share/man/man8/tovcupsd.8* /usr/share/man/man1/tovlpr.1* /usr/share/man/man1/popup-dialog.1* >/dev/null"
check "/var/rvl and /run/tov made, root 0755" \
  test "$(mode_owner /var/rvl) $(mode_owner /run/tov)" = "755 root:root 755 root:root"
check "/var/log/rvl root 0755" test "$(mode_owner /var/log/rvl)" = "755 root:root"
check "no trace file made by the installation" \
  bash -c "[ \"\$(ls -A /var/log/rvl)\" = '$log_files_before' ]"
check "logrotate reads its configuration" bash -c "logrotate -d /etc/logrotate.d/$programs_pkg >/dev/null 2>&1"

out=$("$backend" 2>&1)
check "backend discovery from its installed place: '$out'" test "$out" = 'file cups-tov:/ "Virtual TOV Printer" "CUPS-TOV"'
if [ -f scripts/test-installed.sh ]; then
  check "the installed programs at work (scripts/test-installed.sh)" bash scripts/test-installed.sh "$PWD/build-pkg"
fi

pkg_apt install --reinstall "$standins_deb" "$programs_deb" "$popup_deb" >"$recorder/apt.log" 2>&1 || cat "$recorder/apt.log"
check "apt-get upgrades the packages over themselves" bash -c "dpkg-query -W -f='\${Status}' $programs_pkg | grep -q 'install ok installed'"
show_calls
if ((real_init)); then
  check "tovcupsd is running after the upgrade" systemctl is-active --quiet tovcupsd.service
else
  check "the upgrade did not stop tovcupsd" no_call "stop"
  check "the upgrade restarted tovcupsd" recorded "deb-systemd-invoke restart tovcupsd.service"
  check "the upgrade restarted running bridges" recorded "deb-systemd-invoke try-restart vhci-bridge@*.service"
fi
check "tovcupsd still enabled" test -L /etc/systemd/system/multi-user.target.wants/tovcupsd.service

if ((any_before)); then
  echo "  (the packages were installed before this check: left installed)"
else
  # Purging removes the spool: one that was here before (the demo's) is kept
  # aside and put back afterwards.
  if ((had_spool)); then cp -a /var/spool/cups-tov "$recorder/spool"; fi
  mkdir -p /var/spool/cups-tov/tov-check && echo job > /var/spool/cups-tov/tov-check/tov.check
  pkg_apt purge $popup_pkg $programs_pkg $standins_pkg >"$recorder/apt.log" 2>&1 || cat "$recorder/apt.log"
  check "apt-get purges the packages" \
    bash -c "! dpkg-query -W -f='\${Status}\n' $programs_pkg $standins_pkg $popup_pkg 2>/dev/null | grep -q -e 'ok installed' -e config-files -e half-"
  show_calls
  if ((!real_init)); then
    check "removal stopped tovcupsd and every bridge" recorded "deb-systemd-invoke stop tovcupsd.service vhci-bridge@*.service"
  fi
  check "nothing left in the backend folder" test ! -e "$backend"
  check "no program left" bash -c "! ls /usr/sbin/tovcupsd /usr/bin/tovlpr /usr/bin/popup-dialog 2>/dev/null | grep -q ."
  check "no stand-in left" bash -c "! ls -d /usr/lib/*/$private_dir 2>/dev/null | grep -q ."
  check "no enable link, state or mask left" \
    bash -c "! ls /etc/systemd/system/*/tovcupsd.service /etc/systemd/system/tovcupsd.service /var/lib/systemd/deb-systemd-helper-*/tovcupsd.service* /var/lib/systemd/deb-systemd-helper-*/*/tovcupsd.service* 2>/dev/null | grep -q ."
  check "no configuration left" bash -c "! ls /etc/logrotate.d/$programs_pkg /usr/lib/tmpfiles.d/$programs_pkg.conf 2>/dev/null | grep -q ."
  check "the print spool is gone" test ! -e /var/spool/cups-tov
  if ((had_spool)); then cp -a "$recorder/spool" /var/spool/cups-tov; fi
  check "the bridges' socket folder is gone" test ! -e /run/tov
  check "/var/rvl and /var/log/rvl stay (shared with the host's services)" test -d /var/rvl -a -d /var/log/rvl
fi

# Back to what the host had: files this check made in the shared folders (the
# backend's trace records, sockets of test-installed.sh) and the folders themselves.
restore() { # folder, names before, existed before
  local dir=$1 before=$2 had=$3 name
  [ -d "$dir" ] || return 0
  for name in $(ls -A "$dir"); do grep -qxF "$name" <<<"$before" || rm -rf "${dir:?}/$name"; done
  ((had)) || rmdir "$dir" 2>/dev/null || true
}
restore /var/log/rvl "$log_files_before" "$had_log_rvl"
restore /var/rvl "$rvl_files_before" "$had_var_rvl"
if ((had_run_tov)); then install -d -m 0755 /run/tov; else rmdir /run/tov 2>/dev/null || true; fi
((had_run_systemd)) || rmdir /run/systemd 2>/dev/null || true
rm -rf "$recorder"
check "the host is as before: /var/log/rvl, /var/rvl, /run/tov, /var/spool/cups-tov" \
  test "$(existed /var/log/rvl)$(existed /var/rvl)$(existed /run/tov)$(existed /var/spool/cups-tov)" = \
       "$had_log_rvl$had_var_rvl$had_run_tov$had_spool"
exit $fail
