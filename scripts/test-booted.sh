#!/usr/bin/env bash
# Checks the packages on a booted host: a Debian 13 (trixie) root tree started
# with systemd-nspawn, systemd as its pid 1, cgroup v2, bpf() allowed so that
# the units' device and address policies are enforced, and a network of its
# own. First, inside it, what depends on the init system: the host-check suite
# (build/bin/hostcheck_test, the checkout bound at its own path) and the
# packages' install cycle with the installed-system check
# (scripts/test-package-cycle.sh). Then, as an administrator and a user would
# do it there: the packages installed with apt-get, tovcupsd active,
# tovhostcheck's report (as root and as a user), the scheduler's job
# operations made to ask who prints, a session printer added through the
# daemon by an ordinary user and printed to through the scheduler and the
# installed backend (scripts/lib.sh's flow, run inside), another user's job in
# that user's name refused, the records where they belong, the units' sandbox
# ratings, a bridge instance enabled before /dev/usb-vhci exists waiting
# quietly and serving the sample device once the emulated controller answers
# there, an upgrade to a higher version, the daemon killed, the container
# rebooted, then removal and purge.
#   bash scripts/test-booted.sh
# Uses the packages in out/ and the peers (print service, controller, clients)
# in build-pkg/, as scripts/package.sh leaves them (run here when missing), and
# the suite in build/ (built here when missing).
# The root tree is kept in $TOV_BOOTED_CACHE (/var/cache/tov-test by default)
# and made again with debootstrap when missing; each run boots an overlay over
# it and throws the overlay away. Run as root, under /tmp/tov-host.lock.
# Most functions here run only through check and wait_for.
# shellcheck disable=SC2317
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
fail=0
ok() { echo "  ok: $*"; }
bad() { echo "  FAILED: $*"; fail=1; return 1; }
export DEBIAN_FRONTEND=noninteractive

release=trixie
mirror=http://deb.debian.org/debian
cache=${TOV_BOOTED_CACHE:-/var/cache/tov-test}
tree=$cache/$release
# What the tree holds beside minbase: an init, the bus, the scheduler, the
# libraries the packages depend on (the pop-up's GTK+ 2 too), so that they
# install without a network, and what the suite run inside needs (cmake stages
# the package, python3 reads its JSON).
includes=systemd,systemd-sysv,dbus,cups-daemon,cups-client,logrotate,libcups2t64,libgoogle-perftools4t64,libgtk2.0-0t64,cmake,python3
recipe="$release $mirror minbase $includes"

programs_pkg=tov-session-host
standins_pkg=tov-session-host-standins
popup_pkg=tov-popup-dialog
user=tovboot
other=tovbootx # another user, who tries to print in $user's name
queue="BootedCheck:dsk5"
socket=/run/tov/vhci.sock
peers=/opt/tov-check # the stage inside the container
journal_units=(tovcupsd.service)

# --- the root tree -----------------------------------------------------------
make_tree() {
  echo "making the $release root tree in $tree (debootstrap; a few minutes)"
  rm -rf "$tree.new" && mkdir -p "$cache" || return 1
  if ! debootstrap --variant=minbase --include="$includes" "$release" "$tree.new" "$mirror" \
       >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log"
    return 1
  fi
  rm -rf "$tree" && mv "$tree.new" "$tree" && echo "$recipe" >"$tree.recipe"
}
if [ ! -d "$tree" ] || [ "$(cat "$tree.recipe" 2>/dev/null)" != "$recipe" ]; then
  make_tree || { echo "  FAILED: the $release root tree could not be made"; exit 1; }
fi

# --- the packages, an upgrade of them, the peers ------------------------------
built() { # package name: its file in out/
  find out -maxdepth 1 -name "$1_*.deb" 2>/dev/null | head -1
}
programs_deb=$(built $programs_pkg)
standins_deb=$(built $standins_pkg)
popup_deb=$(built $popup_pkg)
if [ -z "$programs_deb" ] || [ -z "$standins_deb" ] || [ -z "$popup_deb" ] || [ ! -x build-pkg/bin/tov-vhci-controller ]; then
  bash scripts/package.sh >/dev/null || { echo "  FAILED: package build"; exit 1; }
  programs_deb=$(built $programs_pkg)
  standins_deb=$(built $standins_pkg)
  popup_deb=$(built $popup_pkg)
fi
suite=$PWD/build/bin/hostcheck_test
if [ ! -x "$suite" ]; then
  { cmake -S . -B build -G Ninja -DTOV_WERROR=ON >/dev/null && ninja -C build hostcheck_test >/dev/null; } ||
    { echo "  FAILED: the host-check suite could not be built"; exit 1; }
fi
version=$(dpkg-deb -f "$programs_deb" Version)
higher=$version+1

run=$(mktemp -d /var/tmp/tov-booted.XXXXXX)
machine=tov-booted-${run##*.}
nspawn_pid=
leader=
stage=$run/stage
mkdir -p "$stage/debs" "$stage/upgrade" "$stage/bin" "$stage/lib" "$stage/scripts" "$run/upper" "$run/work" "$run/root"

# The same packages at a higher version: contents and maintainer scripts as
# built, only the version (and the exact dependency on it) raised.
raise_version() { # package file, output folder
  local unpacked=$run/unpacked
  rm -rf "$unpacked" && dpkg-deb -R "$1" "$unpacked" || return 1
  sed -i -e "s/^Version: .*/Version: $higher/" -e "s/(= $version)/(= $higher)/g" "$unpacked/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$unpacked" "$2/" >/dev/null
}
cp "$programs_deb" "$standins_deb" "$popup_deb" "$stage/debs/"
raise_version "$programs_deb" "$stage/upgrade" && raise_version "$standins_deb" "$stage/upgrade"
cp build-pkg/bin/tov-print-service build-pkg/bin/tovcups-client build-pkg/bin/tov-vhci-controller \
   build-pkg/bin/tov-usb-client "$stage/bin/"
cp -P build-pkg/lib/*.so* "$stage/lib/"
cp scripts/lib.sh scripts/booted-flows.sh scripts/start-services.sh scripts/test-installed.sh \
   scripts/test-package-cycle.sh "$stage/scripts/"
chmod -R a+rX "$stage"

# --- the container -------------------------------------------------------------
# The container runs in a mount namespace of its own: a cgroup v2 hierarchy
# over the machine's (which may be a hybrid one), a private /run for
# systemd-nspawn's own state (this machine's init may not be systemd), and the
# overlay that the container writes to. The checkout is bound at its own path,
# for the suite built in it.
boot() {
  echo "--- booting the $release tree (systemd-nspawn)"
  # shellcheck disable=SC2016 # the words are the inner shell's
  unshare --mount --propagation private bash -c '
    set -e
    tree=$1 run=$2 machine=$3
    mount -t tmpfs -o mode=0755 tov-run /run
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
    mount -t overlay overlay -o "lowerdir=$tree,upperdir=$run/upper,workdir=$run/work" "$run/root"
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
    exec systemd-nspawn --quiet --directory="$run/root" --machine="$machine" --boot \
      --register=no --keep-unit --private-network --console=passive \
      --system-call-filter=bpf --bind-ro="$run/stage:/opt/tov-check" --bind="$4"' \
    _ "$tree" "$run" "$machine" "$PWD" >>"$run/console.log" 2>&1 &
  nspawn_pid=$!
  leader=
  wait_for 30 find_leader || { echo "  FAILED: the container did not start"; tail -20 "$run/console.log"; return 1; }
  local state
  wait_for 30 inside test -S /run/systemd/private
  state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null)

  check "booted: systemd is pid 1 and the system is up ($state)" up "$state"
  [ "$state" = degraded ] && inside systemctl --failed --no-pager --plain | sed 's/^/    /'
  return 0
}
up() { # state that systemctl is-system-running gave
  [ "$(inside cat /proc/1/comm)" = systemd ] && [[ $1 == running || $1 == degraded ]]
}
find_leader() { # the container's pid 1: systemd-nspawn's child
  leader=$(pgrep -P "$nspawn_pid" 2>/dev/null | head -1)
  [ -n "$leader" ] && [ "$(ps -o comm= -p "$leader")" = systemd ]
}
inside() { # command...: run in the container as root, in a clean environment
  nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
as_user() { # command...: run in the container as the test user
  inside runuser -u "$user" -- env LD_LIBRARY_PATH="$peers/lib" "$@"
}
in_sh() { inside sh -c "$1"; } # a shell line run in the container
halt() { # how (poweroff or reboot): waits for the container to end; nspawn's status in halted
  halted=0
  inside systemctl "$1" >/dev/null 2>&1
  if ! timeout 90 tail --pid="$nspawn_pid" -f /dev/null; then kill -KILL "$nspawn_pid" 2>/dev/null; fi
  wait "$nspawn_pid" 2>/dev/null || halted=$?
  nspawn_pid=
}
cleanup() {
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    timeout 60 tail --pid="$nspawn_pid" -f /dev/null || kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

unit_prop() { inside systemctl show -P "$2" "$1"; } # unit, property
active() { [ "$(inside systemctl is-active "$1" 2>/dev/null)" = active ]; }
main_pid() { unit_prop "$1" MainPID; }
started_anew() { # unit, main pid before: active with another main process
  local now
  active "$1" && now=$(main_pid "$1") && [ "$now" != 0 ] && [ "$now" != "$2" ]
}
exposure() { # unit: the overall exposure level that systemd-analyze gives it
  inside systemd-analyze security --no-pager "$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
at_most() { awk -v e="${1:-99}" -v l="$2" 'BEGIN{exit !(e <= l)}'; }
listening() { active "$1" && inside test -S "$2"; } # unit, socket
# shellcheck disable=SC2016 # dpkg-query's own format
installed_version() { inside dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null; } # package
enabled_and_active() { [ "$(inside systemctl is-enabled "$1")" = enabled ] && wait_for 20 active "$1"; } # unit
stat_is() { [ "$(inside stat -c "$2" "$1" 2>/dev/null)" = "$3" ]; } # path, stat format, expected
records_right() { # the record files of root's programs, and no other kind of record file
  stat_is /var/log/rvl/trace.log '%a %U:%G' '640 root:adm' && stat_is /var/log/rvl/event.log '%a %U:%G' '640 root:adm' &&
    [ -z "$(inside find /var/log/rvl -type f ! -name '*.[0-9]*' ! \( -perm 0640 -user root -group adm \) -print)" ]
}
rotated() { inside test -f /var/log/rvl/trace.log.1 && stat_is /var/log/rvl/trace.log '%a %U:%G' '640 root:adm'; }
stopped() { ! active tovcupsd.service && ! active "$bridge_unit" && ! active "$path_unit" && wait_for 10 none_running; }
none_running() { ! inside pgrep -x 'tovcupsd|vhci-bridge' >/dev/null; }
# shellcheck disable=SC2016 # dpkg-query's own format
purged() { ! grep -q -e installed -e config-files <<<"$(inside dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null)"; }
no_unit_known() { [ -z "$(inside systemctl list-units --all --plain --no-legend 'tovcupsd*' 'vhci-bridge@*')" ]; }
queue_uri() { grep -qF ": cups-tov:/" <<<"$(inside lpstat -v "$queue" 2>/dev/null)"; }
transient() { # unit name, log file, command...: a peer as a service of the container
  local name=$1 log=$2; shift 2
  inside systemd-run --quiet --unit="$name" --setenv=LD_LIBRARY_PATH="$peers/lib" \
    -p StandardOutput="file:$log" -p StandardError="file:$log" "$@"
}
# shellcheck disable=SC2016 # the words are the inner shell's
opens_in_unit() { # unit, device node: a process in the unit's control group opens it read-write
  local group
  group=$(unit_prop "$1" ControlGroup)
  [ -n "$group" ] && inside sh -c 'echo $$ >"/sys/fs/cgroup$1/cgroup.procs" && exec 3<>"$2"' _ "$group" "$2"
}
device_policy_enforced() { # a closed device policy keeps a service from /dev/zero, which it opens otherwise
  ! inside systemd-run --quiet --wait --pipe -p DevicePolicy=strict head -c1 /dev/zero >/dev/null 2>&1 &&
    inside systemd-run --quiet --wait --pipe head -c1 /dev/zero >/dev/null 2>&1
}
waiting() { # bridge unit, its path unit: the bridge not started (its condition) and the path waiting
  [ "$(unit_prop "$1" ActiveState)/$(unit_prop "$1" ConditionResult)" = inactive/no ] &&
    [ "$(unit_prop "$2" ActiveState)/$(unit_prop "$2" SubState)" = active/waiting ]
}
show_journal() { # on a failure: what the units said
  local u
  for u in "${journal_units[@]}"; do
    echo "--- journal of $u"
    inside journalctl --no-pager -n 30 -u "$u" 2>&1 | sed 's/^/    /'
  done
}
flow() { # flow arguments...: one of scripts/lib.sh's flows, run inside (scripts/booted-flows.sh)
  inside bash "$peers/scripts/booted-flows.sh" "$@" >"$run/flow.log" 2>&1
  local rc=$?
  cat "$run/flow.log"
  ((rc == 0)) || fail=1
}
# tovhostcheck run by a user (root or another), its report in $run/<name>.out
# and shown, its exit status in hostcheck_status.
hostcheck() { # name, user, options...
  local name=$1 by=$2; shift 2
  inside runuser -u "$by" -- /usr/sbin/tovhostcheck "$@" >"$run/$name.out" 2>&1
  hostcheck_status=$?
  sed 's/^/    | /' "$run/$name.out"
}
line_is() { grep -qE "^$2 +$3" "$run/$1.out"; } # report name, status word, check name and text (a pattern)
daemon_refusals() { # level-4 records of tovcupsd in its trace file
  # shellcheck disable=SC2016 # awk's own words
  inside awk -F '\t' '$2 == "tovcupsd" && $5 == 4' /var/log/rvl/trace.log 2>/dev/null | wc -l
}
journal_cursor() { inside journalctl --show-cursor -n 0 -q 2>/dev/null | sed -n 's/^-- cursor: //p'; }
# The default policy's job operations ask for an authenticated user: the lines
# that tovhostcheck's mend gives, put in the scheduler's configuration.
guard_job_operations() {
  # shellcheck disable=SC2016 # awk's own words
  in_sh 'awk '\''{ print } /^<Policy default>/ { p = 1 } /^<\/Policy>/ { p = 0 }
      p && /^ *<Limit Create-Job Print-Job Print-URI Validate-Job>/ { print "    AuthType Default"; print "    Require valid-user" }'\'' \
    /etc/cups/cupsd.conf >/etc/cups/cupsd.conf.new && cat /etc/cups/cupsd.conf.new >/etc/cups/cupsd.conf && rm /etc/cups/cupsd.conf.new' &&
    inside systemctl restart cups.service && wait_for 20 scheduler_runs
}
scheduler_runs() { inside lpstat -r 2>/dev/null | grep -q 'is running'; }
spool_listing() { inside ls -A "/var/spool/cups-tov/$user" 2>/dev/null; }

# The emulated controller made at /dev/usb-vhci brings the waiting instance
# up at once, and the sample device is enumerated through it (lib.sh's flow).
bridge_comes_up() { # run number
  local log=/var/tmp/tov-check/controller-$1.log t0 t1
  transient "tov-check-controller-$1" "$log" "$peers/bin/tov-vhci-controller" /dev/usb-vhci
  check "the emulated controller answers at /dev/usb-vhci" wait_for 10 inside test -S /dev/usb-vhci
  t0=${EPOCHREALTIME/./}
  check "$bridge_unit active, listening on $socket" wait_for 20 listening "$bridge_unit" "$socket"
  t1=${EPOCHREALTIME/./}
  check "and active within 2 s of the node ($(((t1 - t0) / 1000)) ms)" test $((t1 - t0)) -le 2000000
  flow usb "$socket" "$log"
}

# ==============================================================================
boot || exit 1
check "cgroup v2 in the container" test "$(inside stat -f -c %T /sys/fs/cgroup)" = cgroup2fs
check "device policies are enforced in the container" device_policy_enforced

# --- what depends on the init system, inside ------------------------------------
echo "--- inside: the host-check suite ($suite)"
inside "$suite" --gtest_brief=1 >"$run/suite.log" 2>&1
rc=$?
grep -E '^\[  (PASSED|FAILED) ' "$run/suite.log" | sed 's/^/    /'
check "the host-check suite passes where systemd is pid 1" test "$rc" = 0 || tail -60 "$run/suite.log"
echo "--- inside: the packages' install cycle (scripts/test-package-cycle.sh)"
inside bash "$peers/scripts/test-package-cycle.sh" "$peers/debs/${programs_deb##*/}" "$peers/debs/${standins_deb##*/}" \
  "$peers/debs/${popup_deb##*/}" "$peers" >"$run/cycle.log" 2>&1
rc=$?
sed 's/^/  /' "$run/cycle.log"
check "the install cycle and the installed-system check pass where systemd is pid 1" test "$rc" = 0
echo "--- the packages as an administrator installs them"

inside apt-get install -y -qq "$peers/debs/${programs_deb##*/}" "$peers/debs/${standins_deb##*/}" >"$run/apt.log" 2>&1
check "apt-get installs $programs_pkg $version and $standins_pkg" \
  test "$(installed_version $programs_pkg)" = "install ok installed $version" || tail -20 "$run/apt.log"
check "tovcupsd.service enabled and active after installation" enabled_and_active tovcupsd.service
level=$(exposure tovcupsd.service)
check "tovcupsd.service: exposure ${level:-?} <= 3.0" at_most "$level" 3.0

# --- a bridge instance enabled before its controller exists ----------------------
# It waits quietly while the rest is checked; counted at least 60 s later.
bridge_unit="vhci-bridge@$(inside systemd-escape --path "$socket").service"
path_unit=${bridge_unit%.service}.path
journal_units+=("$bridge_unit" "$path_unit")
cursor=$(journal_cursor)
enabled_at=${EPOCHREALTIME/./}
inside systemctl enable --now "$bridge_unit" >"$run/enable.log" 2>&1
check "systemctl enable --now $bridge_unit succeeds with no controller" test $? = 0 || cat "$run/enable.log"
check "$bridge_unit enabled" test "$(inside systemctl is-enabled "$bridge_unit")" = enabled
level=$(exposure "$bridge_unit")
check "$bridge_unit: exposure ${level:-?} <= 1.5" at_most "$level" 1.5
check "with no controller at /dev/usb-vhci, $bridge_unit is not started and $path_unit waits" \
  wait_for 10 waiting "$bridge_unit" "$path_unit"
check "and the socket is not there" inside test ! -e "$socket"

# --- tovhostcheck, and job operations that ask who prints ---------------------------
inside useradd --no-create-home --user-group --shell /usr/sbin/nologin "$user"
inside useradd --no-create-home --user-group --shell /usr/sbin/nologin "$other"
uid=$(inside id -u "$user")
check "test users $user and $other" test -n "$uid" -a -n "$(inside id -u "$other")"
hostcheck before root
check "tovhostcheck: tovcupsd.service enabled and active" line_is before ok 'tovcupsd-unit:'
check "tovhostcheck: the missing controller fails, needed by $bridge_unit" \
  line_is before FAIL "usb-vhci: /dev/usb-vhci: .* needed by $bridge_unit"
check "tovhostcheck: $bridge_unit waits for it (warn)" line_is before warn "vhci-bridge: $bridge_unit .* waits for /dev/usb-vhci"
check "tovhostcheck: the stock job operations let anyone print in another's name (warn)" line_is before warn 'job-owner:'
check "tovhostcheck: exit 2" test "$hostcheck_status" = 2
check "the scheduler's job operations set to ask for an authenticated user" guard_job_operations
hostcheck guarded root --quiet
check "tovhostcheck --quiet: its warnings (the stand-ins), nothing more about job operations" \
  test "$(grep -c '^warn  *host-libraries:' "$run/guarded.out")/$(grep -c 'job-owner' "$run/guarded.out")" = 1/0
refusals=$(daemon_refusals)
hostcheck as-user "$user"
check "tovhostcheck as $user: tovcupsd answered a list request for $user" \
  line_is as-user ok "tovcupsd-reply: a list request for $user was answered"
check "tovhostcheck as $user: the backend's discovery not checked, it needs root" \
  line_is as-user skip 'backend-discovery: not checked: it needs root'
check "tovhostcheck as $user: exit 2, the controller's failure alone" \
  test "$hostcheck_status/$(grep -c '^FAIL' "$run/as-user.out")" = 2/1
check "and tovcupsd recorded no refusal ($refusals level-4 records before, $(daemon_refusals) after)" \
  test "$(daemon_refusals)" = "$refusals"

# --- a session printer, as an ordinary user (scripts/lib.sh's flow, inside) ----------
inside install -d -m 0755 /var/tmp/tov-check
transient tov-check-print-service /var/tmp/tov-check/print-service.log \
  "$peers/bin/tov-print-service" --socket /var/rvl/.tovspool --printer "$queue"
check "session print service peer listening" wait_for 10 inside test -S /var/rvl/.tovspool
flow print "$user" "$queue" /var/tmp/tov-check/print-service.log
# Another user's job in $user's name: the scheduler asks who prints.
spooled_before=$(spool_listing)
# shellcheck disable=SC2016 # the inner shell's words
inside sh -c 'echo "not $0'\''s" >/var/tmp/tov-check/other.txt && chmod 0644 /var/tmp/tov-check/other.txt' "$user"
inside timeout 30 runuser -u "$other" -- lp -U "$user" -d "$queue" /var/tmp/tov-check/other.txt >"$run/other.out" 2>&1
rc=$?
check "lp -U $user -d $queue as $other is refused (exit $rc): '$(tr '\n' ' ' <"$run/other.out")'" \
  test "$rc" != 0 -a "$(grep -c 'request id' "$run/other.out")" = 0
check "nothing new in $user's spool folder" test "$(spool_listing)" = "$spooled_before"

# --- records -----------------------------------------------------------------
inside runuser -u "$user" -- env LD_LIBRARY_PATH="$peers/lib" /usr/bin/tovprinters >"$run/printers.out" 2>&1
check "tovprinters as $user lists $queue" grep -qF "\"$queue\", \"session driver\"" "$run/printers.out"
check "the root programs' records: /var/log/rvl/trace.log and event.log, 0640 root:adm, and no other kind" records_right
user_records() { [ -n "$(inside journalctl --no-pager -q _UID="$uid" SYSLOG_IDENTIFIER=tovprinters -o cat)" ]; }
check "$user's records from tovprinters are in the journal" wait_for 10 user_records
inside logrotate -f /etc/logrotate.d/$programs_pkg
check "logrotate rotates the records and makes new files 0640 root:adm" rotated

# --- the waiting bridge instance, then its controller -----------------------------
left=$((60000000 - (${EPOCHREALTIME/./} - enabled_at)))
((left > 0)) && sleep "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))"
inside journalctl --no-pager -q --after-cursor="$cursor" -u "$bridge_unit" -u "$path_unit" -o short-monotonic \
  >"$run/waiting.log" 2>&1
sed 's/^/    | /' "$run/waiting.log"
check "$(wc -l <"$run/waiting.log") journal lines from $bridge_unit and $path_unit in 60 s of waiting (at most 2)" \
  test "$(wc -l <"$run/waiting.log")" -le 2
check "still waiting, never failed" test "$(unit_prop "$bridge_unit" NRestarts)/$(unit_prop "$bridge_unit" Result)" = 0/success
bridge_comes_up 1

# --- tovhostcheck where everything is set up -----------------------------------------
hostcheck after root
check "tovhostcheck: $bridge_unit active on its socket" line_is after ok "vhci-bridge: .*active on $socket"
check "tovhostcheck: the job operations ask who prints" line_is after ok 'job-owner:'
check "tovhostcheck: the stand-ins are named as such (warn)" line_is after warn 'host-libraries:'
check "tovhostcheck: no check failed (exit $hostcheck_status, 1: warnings only)" test "$hostcheck_status" = 1

# An administrator's stop holds although the controller is there: the wait stops with the instance.
inside systemctl stop "$bridge_unit"
check "systemctl stop $bridge_unit stops it and its wait, the controller there" \
  test "$(inside systemctl is-active "$bridge_unit" "$path_unit" | tr '\n' ' ')" = "inactive inactive "
inside systemctl start "$bridge_unit"
check "systemctl start brings it back, listening" wait_for 20 listening "$bridge_unit" "$socket"

# --- upgrade, a killed daemon ----------------------------------------------------
daemon_before=$(main_pid tovcupsd.service)
bridge_before=$(main_pid "$bridge_unit")
mapfile -t upgrade < <(cd "$stage/upgrade" && ls)
inside apt-get install -y -qq "${upgrade[@]/#/$peers/upgrade/}" >"$run/apt.log" 2>&1
check "apt-get upgrades to $higher" \
  test "$(installed_version $programs_pkg)" = "install ok installed $higher" || tail -20 "$run/apt.log"
check "the upgrade restarted tovcupsd" wait_for 20 started_anew tovcupsd.service "$daemon_before"
check "the upgrade restarted the running bridge" wait_for 20 started_anew "$bridge_unit" "$bridge_before"
daemon_before=$(main_pid tovcupsd.service)
inside kill -KILL "$daemon_before"
check "tovcupsd killed with SIGKILL comes back" wait_for 20 started_anew tovcupsd.service "$daemon_before"
# SIGTERM ends the daemon with a status its unit counts as success: it comes back all the same.
daemon_before=$(main_pid tovcupsd.service)
inside kill -TERM "$daemon_before"
check "tovcupsd ended with SIGTERM (not by systemctl) comes back" wait_for 20 started_anew tovcupsd.service "$daemon_before"
check "and listens again" wait_for 10 inside test -S /var/rvl/.tovcups

# --- a reboot --------------------------------------------------------------------
halt reboot
check "the container rebooted (systemd-nspawn status $halted, 133 asks for a new start)" test "$halted" = 133
boot || exit 1
check "tovcupsd active after the reboot" wait_for 20 active tovcupsd.service
transient tov-check-print-service /var/tmp/tov-check/print-service.log \
  "$peers/bin/tov-print-service" --socket /var/rvl/.tovspool --printer "$queue"
check "the scheduler still has $queue" queue_uri
enum=$(as_user "$peers/bin/tovcups-client" enum "$user" 2>&1)
check "the daemon lists $queue for $user after the reboot: '$enum'" grep -qxF "$queue" <(tr ';' '\n' <<<"$enum")
# Enabled at boot, before the node exists. A driver's character node made
# later must be usable by the instance it brings up: the device policy is fixed
# when the unit starts. The node here has the numbers of /dev/net/tun, which
# the container may open and a closed device policy does not allow by itself.
check "booted with no controller, $bridge_unit is not started and $path_unit waits" \
  wait_for 20 waiting "$bridge_unit" "$path_unit"
inside mknod -m 0600 /dev/usb-vhci c 10 200
check "a character node made at /dev/usb-vhci brings $bridge_unit up" wait_for 20 listening "$bridge_unit" "$socket"
check "the node opens read-write under $bridge_unit's device policy" opens_in_unit "$bridge_unit" /dev/usb-vhci
inside rm -f /dev/usb-vhci
bridge_comes_up 2
flow delete "$user" "$queue"

# --- removal and purge -------------------------------------------------------------
inside apt-get remove -y -qq $programs_pkg >"$run/apt.log" 2>&1
check "apt-get removes $programs_pkg" \
  test "$(installed_version $programs_pkg)" = "deinstall ok config-files $higher" || tail -20 "$run/apt.log"
check "removal stopped tovcupsd, the bridge and its wait" stopped
check "their sockets are gone" inside test ! -e /var/rvl/.tovcups -a ! -e "$socket"
inside apt-get purge -y -qq $programs_pkg $standins_pkg >"$run/apt.log" 2>&1
check "apt-get purges both packages" purged $programs_pkg $standins_pkg
leftovers=$(in_sh 'ls -d /run/tov /var/rvl/.tovcups /var/spool/cups-tov /etc/logrotate.d/tov-session-host \
  /usr/lib/systemd/system/tovcupsd.service /usr/lib/systemd/system/vhci-bridge@.service \
  /usr/lib/systemd/system/vhci-bridge@.path 2>/dev/null
  find /etc/systemd/system /var/lib/systemd -name "*tovcupsd*" -o -name "vhci-bridge@*" 2>/dev/null')
check "purge left nothing of ours: '${leftovers//$'\n'/ }'" test -z "$leftovers"
check "no unit of ours is known any more" no_unit_known
check "/var/rvl and /var/log/rvl stay (shared with the host's services)" inside test -d /var/rvl -a -d /var/log/rvl

[ "$fail" = 0 ] || show_journal
halt poweroff
check "the container powered off (systemd-nspawn status $halted)" test "$halted" = 0
exit $fail
