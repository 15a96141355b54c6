#!/usr/bin/env bash
# Checks the built Debian packages without installing them: lintian, what each
# package holds, the programs' link and hardening properties, the systemd
# units' sandboxes, and a build against the host's own libraries. Changes
# nothing on the host (it builds in the checkout only).
#   bash scripts/test-package-contents.sh PROGRAMS.deb STANDINS.deb POPUP.deb
# Prints one ok/FAILED line per check; exits non-zero when any fails.
# Most functions here run only through check.
# shellcheck disable=SC2317
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
fail=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; fail=1; fi
}
[ $# = 3 ] || { echo "usage: bash scripts/test-package-contents.sh PROGRAMS.deb STANDINS.deb POPUP.deb" >&2; exit 2; }
programs_deb=$1 standins_deb=$2 popup_deb=$3
debs=("$@")
programs_pkg=$(dpkg-deb -f "$programs_deb" Package)
standins_pkg=$(dpkg-deb -f "$standins_deb" Package)
popup_pkg=$(dpkg-deb -f "$popup_deb" Package)
version=$(dpkg-deb -f "$programs_deb" Version)
private_dir=tov-session-host # under the library folder
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "--- lintian"
# Debian 12's lintian asks for an init.d script beside a systemd unit (an
# informative tag that later releases dropped, and whose override they reject):
# only systemd units are shipped, so that tag is not asked for where it exists.
suppress=()
if lintian-explain-tags package-supports-alternative-init-but-no-init.d-script >/dev/null 2>&1; then
  suppress=(--suppress-tags package-supports-alternative-init-but-no-init.d-script)
fi
ddebs=()
for f in "${debs[@]}"; do
  for d in "${f%/*}/$(dpkg-deb -f "$f" Package)-dbgsym_"*.ddeb; do [ -e "$d" ] && ddebs+=("$d"); done
done
lint=$(lintian --pedantic -I --tag-display-limit 0 "${suppress[@]}" "${debs[@]}" "${ddebs[@]}" 2>&1 |
       grep -v '^running with root privileges')
[ -z "$lint" ] || printf '%s\n' "$lint" | sed 's/^/  /'
check "lintian: no error" test "$(grep -c '^E:' <<<"$lint")" = 0
check "lintian: no warning left without an override" test "$(grep -c '^W:' <<<"$lint")" = 0
overrides_explained() { # every override line follows a comment that gives its reason
  local f
  for f in packaging/debian/*.lintian-overrides; do
    awk '/^#/{r=1;next} /^$/{r=0;next} {if(!r) exit 1}' "$f" || return 1
  done
}
check "every override carries a written reason" overrides_explained

echo "--- what each package holds"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; } # package file
deps() { dpkg-deb -f "$1" Depends; }                                  # package file
holds() { grep -qx -- "$2" <<<"$(contents "$1")"; }                  # package file, path
check "$programs_pkg depends on $standins_pkg (= $version)" grep -qF "$standins_pkg (= $version)" <<<"$(deps "$programs_deb")"
check "$programs_pkg: dependencies computed from the programs' libraries" grep -q libcups2 <<<"$(deps "$programs_deb")"
check "$programs_pkg does not pull GTK+ in" test "$(deps "$programs_deb" | grep -c gtk)" = 0
check "$programs_pkg holds no library and no popup-dialog" test "$(contents "$programs_deb" | grep -Ec '\.so|popup-dialog')" = 0
check "$programs_pkg holds tovhostcheck" holds "$programs_deb" /usr/sbin/tovhostcheck
check "$programs_pkg holds the manual of tovhostcheck" holds "$programs_deb" /usr/share/man/man8/tovhostcheck.8.gz
check "$popup_pkg holds popup-dialog" holds "$popup_deb" /usr/bin/popup-dialog
check "$popup_pkg depends on GTK+ 2" grep -q libgtk2.0-0 <<<"$(deps "$popup_deb")"
check "$standins_pkg: its libraries only in the private folder" \
  test "$(contents "$standins_deb" | grep '\.so' | grep -vc "^/usr/lib/[^/]*/$private_dir/lib[a-z_]*\.so$")" = 0
check "$standins_pkg: the five stand-ins" \
  test "$(contents "$standins_deb" | grep -c "/$private_dir/lib\(tovbase\|tovspool\|tovmsg\|tovwatch\|usb_vhci\)\.so$")" = 5
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  check "$name: copyright" holds "$deb" "/usr/share/doc/$name/copyright"
  check "$name: changelog.gz" holds "$deb" "/usr/share/doc/$name/changelog.gz"
done
check "$programs_pkg: logrotate configuration is a conffile" \
  grep -qx "/etc/logrotate.d/$programs_pkg" <<<"$(dpkg-deb -I "$programs_deb" conffiles)"
for unit in tovcupsd.service vhci-bridge@.service vhci-bridge@.path; do
  check "$programs_pkg: $unit in /usr/lib/systemd/system" holds "$programs_deb" "/usr/lib/systemd/system/$unit"
done

echo "--- the programs' files: RUNPATH, stripped, hardened"
standin_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$private_dir
staged=$work/staged
mkdir "$staged"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$staged"; done
is_elf() { cmp -s -n 4 "$1" <(printf '\177ELF'); }
runpath_of() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p'; }
# Each reads a whole output before matching: grep -q may stop reading early.
stripped() { ! grep -q '\.debug_\|\.symtab' <<<"$(readelf -S "$1")"; }
hardened() { grep -q 'FLAGS.*BIND_NOW' <<<"$(readelf -d "$1")" && grep -q GNU_RELRO <<<"$(readelf -l "$1")"; }
origin="\$ORIGIN" # the loader's word
while IFS= read -r -d '' f; do
  is_elf "$f" || continue
  rel=${f#"$staged"}
  case "$rel" in
    */popup-dialog) want="" ;;                       # links no stand-in
    */$private_dir/libtovspool.so) want=$origin ;;  # finds libtovbase beside it
    */$private_dir/*) want="" ;;
    *) want=$standin_dir ;;                          # the private folder alone
  esac
  runpath=$(runpath_of "$f")
  check "$rel: RUNPATH '$runpath'" test "$runpath" = "$want"
  check "$rel: stripped, no debug sections" stripped "$f"
  check "$rel: bound now, read-only relocations" hardened "$f"
done < <(find "$staged" -type f -print0)
check "the stand-ins are 0644" test -z "$(find "$staged" -name 'lib*.so' ! -perm 0644)"

echo "--- systemd units"
exposure() { # unit file: the overall exposure level that systemd-analyze gives it
  systemd-analyze security --offline=true --no-pager "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
at_most() { awk -v e="${1:-99}" -v l="$2" 'BEGIN{exit !(e <= l)}'; } # value, limit
units=$staged/usr/lib/systemd/system
for unit in tovcupsd.service:3.0 vhci-bridge@.service:1.5; do
  level=$(exposure "$units/${unit%:*}")
  check "${unit%:*}: exposure ${level:-?} <= ${unit#*:}" at_most "$level" "${unit#*:}"
done
# How the units restart and wait is seen at work on a booted host (scripts/test-booted.sh).

echo "--- a build against the host's own libraries"
# The stand-ins just built play the host's libraries, found where a host's would be.
build_log=$work/build.log
mapfile -t sysdebs < <(TOV_PKG_BUILD=build-pkg/system-libs TOV_PKG_OUT=out/system-libs bash scripts/package.sh \
  -DTOV_SYSTEM_HOST_LIBS=ON -DTOV_SYSTEM_USB_VHCI=ON \
  -DCMAKE_LIBRARY_PATH="$PWD/build-pkg/lib" -DCMAKE_INCLUDE_PATH="$PWD/host/usb_vhci" 2>"$build_log")
((${#sysdebs[@]})) || tail -40 "$build_log"
check "two packages, no stand-in package: ${sysdebs[*]##*/}" \
  test "${#sysdebs[@]}/$(printf '%s\n' "${sysdebs[@]}" | grep -c standins)" = 2/0
sysprograms=$(printf '%s\n' "${sysdebs[@]}" | grep "/${programs_pkg}_")
check "it depends on no stand-in package" test -n "$sysprograms" -a "$(deps "$sysprograms" | grep -c standins)" = 0
sysstaged=$work/system-libs
mkdir "$sysstaged"
[ -n "$sysprograms" ] && dpkg-deb -x "$sysprograms" "$sysstaged"
no_runpath() { # folder: no executable there carries a RUNPATH
  local f
  while IFS= read -r -d '' f; do
    [ -z "$(runpath_of "$f")" ] || return 1
  done < <(find "$1" -type f -perm -u+x -print0)
}
check "its programs carry no RUNPATH" no_runpath "$sysstaged"
check "its programs link the host libraries by name" grep -q 'NEEDED.*\[libtovbase.so\]' <<<"$(readelf -d "$sysstaged/usr/sbin/tovcupsd")"
rm -rf out/system-libs
exit $fail
