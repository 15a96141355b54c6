#!/usr/bin/env bash
# Checks the installed system end to end, as root, after the package has been
# installed: the installed tovcupsd started as its unit starts it, a session
# queue added through it by an ordinary user's client and printed to with lp
# through the real CUPS scheduler and the installed cups-tov, the installed
# tovlpr and tovprinters against a session print service, and the installed
# vhci-bridge against the emulated controller. Our programs are run only from
# their installed places; the peers that play the host's services come from
# the given build folder.
#   bash scripts/test-installed.sh BUILD_DIR
# Prints one ok/FAILED line per check and exits non-zero when any fails. Cleans
# up (queue, user, files, processes) also after a failure.
# Its helpers run through check, wait_for and the trap.
# shellcheck disable=SC2317
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$(dirname "$0")/.." || exit 1
if [ $# != 1 ] || [ ! -d "$1/bin" ]; then echo "usage: bash scripts/test-installed.sh BUILD_DIR" >&2; exit 2; fi
peers=$(cd "$1/bin" && pwd)
fail=0

tovcupsd=/usr/sbin/tovcupsd
bridge=/usr/sbin/vhci-bridge
tovlpr=/usr/bin/tovlpr
tovprinters=/usr/bin/tovprinters
# cups-config comes with CUPS's development files, which a host seldom has.
backend="$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)/backend/cups-tov"
user=tovinstcheck
queue="InstalledCheck:dsk5"
hyphens=$(printf '%080d' 0 | tr 0 -)
equals=$(printf '%080d' 0 | tr 0 =)

ok() { echo "  ok: $*"; }
bad() { echo "  FAILED: $*"; fail=1; }
ended() { # pid: gone, or a zombie waiting to be reaped
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}
as_user() { runuser -u "$user" -- "$@"; }
none_of_ours() { [ -z "$(ours_running)" ]; }
# The whole list is read before it is matched (grep -q may stop reading early).
# A stopped daemon may leave its socket file (systemd stops it with SIGTERM):
# what counts is that nothing accepts there.
daemon_gone() { ! grep -q " $tovcupsd\$" <<<"$(ours_running)" && ! accepts /var/rvl/.tovcups; }
# The daemon's client, run by the test user (see print_flow). The user cannot
# reach a build folder inside root's home: the client is staged in the work
# folder, its libraries beside it.
tovcups_client() { as_user env LD_LIBRARY_PATH="$work/stage/lib" "$client" "$@"; }
# Processes running one of our installed programs on this host. A container on
# the same machine may run the same package: its processes live in another pid
# namespace (their executables' paths read the same from here) and are not ours.
own_pid_ns=$(readlink /proc/self/ns/pid)
ours_running() {
  local exe p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$own_pid_ns" ] || continue
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$tovcupsd" | "$bridge" | "$tovlpr" | "$backend") echo "${p#/proc/} $exe" ;; esac
  done
}

# What was there before: only what this run adds is removed at the end.
declare -A existed
for d in /var/rvl /var/log/rvl /var/spool/cups-tov; do
  existed[$d]=$([ -e "$d" ] && echo 1 || echo 0)
  [ -d "$d" ] && for f in "$d"/* "$d"/.[!.]*; do [ -e "$f" ] && existed[$f]=1; done
done
work=$(mktemp -d /tmp/tov-installed.XXXXXX)
chmod 0755 "$work"
mkdir -p "$work/stage/bin" "$work/stage/lib"
cp "$peers/tovcups-client" "$work/stage/bin/" 2>/dev/null
cp -P "$peers"/../lib/*.so* "$work/stage/lib/" 2>/dev/null
chmod -R a+rX "$work/stage"
client="$work/stage/bin/tovcups-client"
pids=()
# Set by start (scripts/lib.sh) for the processes it starts.
tovcupsd_pid='' print_service_pid='' bridge_pid='' controller_pid=''
made_user=0
unit_was_active=0

stop() { # pid...: SIGTERM, then waits a bounded time for each to end
  local p
  for p in "$@"; do kill "$p" 2>/dev/null; done
  for p in "$@"; do wait_for 10 ended "$p" || kill -9 "$p" 2>/dev/null; done
}
remove_new() { # folder: removes what this run added in it, and the folder if it was not there
  local d=$1 f
  [ -d "$d" ] || return 0
  if [ "${existed[$d]}" = 0 ]; then rm -rf "$d"; return; fi
  for f in "$d"/* "$d"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    [ "${existed[$f]:-0}" = 1 ] || rm -rf "$f"
  done
}
cleanup() {
  stop "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  lpadmin -x "$queue" 2>/dev/null
  [ "$made_user" = 1 ] && userdel "$user" 2>/dev/null
  remove_new /var/spool/cups-tov
  remove_new /var/rvl
  remove_new /var/log/rvl
  [ "$unit_was_active" = 1 ] && systemctl start tovcupsd.service 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "installed system, end to end (peers from $peers)"
for p in "$tovcupsd" "$bridge" "$tovlpr" "$backend"; do check "$p installed" test -x "$p"; done
check "$tovprinters installed" test -x "$tovprinters"
for p in tov-print-service tov-vhci-controller tovcups-client tov-usb-client; do
  check "peer $p in $peers" test -x "$peers/$p"
done
[ "$fail" = 0 ] || exit 1
bash scripts/start-services.sh || { echo "  FAILED: CUPS scheduler"; exit 1; }
# The package starts tovcupsd where systemd runs; this check starts its own and
# puts the service back afterwards.
if systemctl is-active --quiet tovcupsd.service 2>/dev/null; then
  unit_was_active=1
  systemctl stop tovcupsd.service
fi
# Test suites may run their own tovcupsd in private mount namespaces meanwhile:
# only the installed one and the host's socket matter here.
check "no installed tovcupsd runs and nothing accepts at /var/rvl/.tovcups" \
  wait_for 10 daemon_gone
[ "$fail" = 0 ] || exit 1
if id "$user" >/dev/null 2>&1; then echo "  FAILED: user $user exists already"; exit 1; fi
useradd --no-create-home --user-group --shell /usr/sbin/nologin "$user" && made_user=1
check "test user $user" id "$user"

# --- tovcupsd as its unit starts it ----------------------------------------
unit=''
for u in /usr/lib/systemd/system/tovcupsd.service /lib/systemd/system/tovcupsd.service; do
  if [ -f "$u" ]; then unit=$u; break; fi
done
check "tovcupsd.service installed" test -n "$unit"
unit_commands() { sed -n "s/^$1=//p" "$unit"; }
check "the unit starts $tovcupsd" test "$(unit_commands ExecStart)" = "$tovcupsd"
while read -r -a pre; do
  [ ${#pre[@]} -gt 0 ] && check "unit start step: ${pre[*]}" "${pre[@]}"
done < <(unit_commands ExecStartPre)
# The daemon does not make its socket's folder; the unit or tmpfiles.d does.
[ -d /var/rvl ] || install -d -m 0755 /var/rvl
check "/var/rvl is a folder of mode 0755" test "$(stat -c '%F %a' /var/rvl 2>/dev/null)" = "directory 755"

# --- a session queue through the daemon, printed to as the user --------------
# The flow runs the installed daemon, and the scheduler runs the installed
# backend; with the session's queue in place, tovlpr and tovprinters are tried.
lpr_case() { # description, expected stdout, arguments...
  local what=$1 want=$2 out rc; shift 2
  out=$(as_user "$tovlpr" "$@" 2>"$work/lpr.err"; echo "rc=$?")
  rc=${out##*rc=}
  out=${out%rc=*}
  check "tovlpr $what: exit 0, output '${want%$'\n'}'" test "$rc" = 0 -a "$out" = "$want"
}
tovlpr_and_tovprinters() {
  local rc
  printf 'tovlpr check\n' >"$work/doc.txt"
  chmod 0644 "$work/doc.txt"
  lpr_case "with no file" $'invalid parameter.\n'
  lpr_case "with a missing file" $'file can\'t be accessed.\n' -P "$queue" "$work/missing.txt"
  lpr_case "-P $queue FILE (submits)" "" -P "$queue" "$work/doc.txt"
  check "the session print service got the file from tovlpr" wait_for 10 has_line "$work/print-service.log" \
    "print request: file=$work/doc.txt printer=\"$queue\" copies=1 session=none user=$user size=13 answer=0"
  as_user "$tovprinters" >"$work/printers.out" 2>"$work/printers.err"
  rc=$?
  printf '%s\n' "$equals" "Printer Name, Driver Name, Port Name, Comment" "$hyphens" \
    "\"$queue\", \"session driver\", \"TOV\", \"session printer\"" "$hyphens" >"$work/printers.want"
  check "tovprinters as $user: exit 0" test "$rc" = 0
  check "tovprinters as $user: the exact listing" cmp -s "$work/printers.out" "$work/printers.want"
  check "the session print service got the listing request" wait_for 10 has_line "$work/print-service.log" \
    "printer list request: user=$user printers=1"
}
at_step() { # flow, step (see scripts/lib.sh)
  if [ "$1 $2" = "print printed" ]; then tovlpr_and_tovprinters; fi
}
print_flow "$peers/tov-print-service" "$tovcupsd" "$user" "$queue" "Installed check: a job from $user."

stop "$tovcupsd_pid"
wait "$tovcupsd_pid" 2>/dev/null
check "tovcupsd ended on SIGTERM with status 15" test $? = 15
stop "$print_service_pid"

# --- the installed vhci-bridge with the emulated controller -----------------
# The bridge gets the emulated controller at /dev/usb-vhci.
usb_flow "$peers/tov-vhci-controller" "$bridge" "$peers/tov-usb-client"
stop "$bridge_pid" "$controller_pid"

# --- nothing of ours left ----------------------------------------------------
check "no installed program of ours still runs" wait_for 10 none_of_ours
ours_running | sed 's/^/    still running: /'
for p in "${pids[@]}"; do
  check "peer or program $p ended" ended "$p"
done
[ "$fail" = 0 ] || for f in "$work"/*.log; do echo "--- $f"; tail -20 "$f"; done
exit $fail
