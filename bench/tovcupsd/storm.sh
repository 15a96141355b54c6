#!/usr/bin/env bash
# A login storm (README.md): N user accounts add their own session printer
# through tovcupsd at the same moment and delete it again, against the same
# add and delete pairs of lpadmin run one after another.
# Run as root: bash bench/tovcupsd/storm.sh [N...]   (default 50 200 400;
# ROUNDS=R rounds per N, default 2; BUILD_DIR= as for run.sh).
#
# Everything runs in a mount namespace of its own: a private CUPS scheduler
# (whose program folder also holds a cups-tov backend that is never run),
# a password and group file with the storm's accounts added, and private
# /var/rvl and /var/log/rvl. The host's scheduler and accounts are untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" tovcupsd tovcupsd_bench >/dev/null
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(50 200 400)
most=0
for n in "${sizes[@]}"; do [ "$n" -gt "$most" ] && most=$n; done

scratch=$(mktemp -d /tmp/tovcupsd-storm.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
first_uid=3950000

# The storm's accounts, in copies of the host's files.
cp /etc/passwd "$scratch/passwd"
cp /etc/group "$scratch/group"
for i in $(seq 0 $((most - 1))); do
  uid=$((first_uid + i))
  echo "tovstorm$i:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>"$scratch/passwd"
  echo "tovstorm$i:x:$uid:" >>"$scratch/group"
done

# The private scheduler's folders and program folder.
cups=$scratch/cups
mkdir -p "$cups/spool" "$cups/cache" "$cups/state" "$cups/log" "$cups/serverbin/backend"
for entry in /usr/lib/cups/*; do
  [ "$(basename "$entry")" = backend ] || ln -s "$entry" "$cups/serverbin/"
done
# The host's own cups-tov, if installed, is left out: the stub below is
# written in its place, never through a link to it.
for entry in /usr/lib/cups/backend/*; do
  [ "$(basename "$entry")" = cups-tov ] || ln -s "$entry" "$cups/serverbin/backend/"
done
printf '#!/bin/sh\nexit 1\n' >"$cups/serverbin/backend/cups-tov"
chmod 0755 "$cups/serverbin/backend/cups-tov"
cat >"$cups/cupsd.conf" <<CONF
Listen $cups/cups.sock
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
CONF
cat >"$cups/cups-files.conf" <<CONF
ServerRoot $cups
RequestRoot $cups/spool
CacheDir $cups/cache
StateDir $cups/state
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
ServerBin $cups/serverbin
DataDir /usr/share/cups
CONF
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/etcupper" "$scratch/etcwork"

# shellcheck disable=SC2016 # the words are the inner shell's
BIN="$build/bin" SCRATCH="$scratch" CUPS="$cups" FIRST_UID="$first_uid" ROUNDS="${ROUNDS:-2}" SIZES="${sizes[*]}" \
unshare --mount --propagation private bash -c '
  set -euo pipefail
  mount -t overlay overlay -o "lowerdir=/var,upperdir=$SCRATCH/upper,workdir=$SCRATCH/work" /var
  mkdir -p /var/rvl /var/log/rvl
  # An overlay of /etc, not a bind mount over the files: a host that
  # replaces /etc/passwd (useradd, userdel) would detach such a mount here.
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SCRATCH/etcupper,workdir=$SCRATCH/etcwork" /etc
  cp "$SCRATCH/passwd" /etc/passwd
  cp "$SCRATCH/group" /etc/group
  export CUPS_SERVER=$CUPS/cups.sock
  /usr/sbin/cupsd -f -c "$CUPS/cupsd.conf" -s "$CUPS/cups-files.conf" & cupsd=$!
  for _ in $(seq 1 100); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.1; done
  "$BIN/tovcupsd" >"$SCRATCH/daemon.out" 2>&1 & daemon=$!
  for _ in $(seq 1 100); do [ -S /var/rvl/.tovcups ] && break; sleep 0.05; done
  echo "load before: $(cut -d" " -f1-3 /proc/loadavg)"
  status=0
  # shellcheck disable=SC2086 # one word per size
  TOVBENCH_SCHEDULER_PID=$cupsd TOVBENCH_DAEMON_PID=$daemon "$BIN/tovcupsd_bench" --storm "$FIRST_UID" "$ROUNDS" $SIZES || status=$?
  echo "load after: $(cut -d" " -f1-3 /proc/loadavg)"
  if ! kill -0 "$daemon" 2>/dev/null; then
    code=0; wait "$daemon" || code=$?
    echo "tovcupsd ended before the end, status $code; its last records:"; tail -5 /var/log/rvl/trace.log
  fi
  kill -TERM "$daemon" "$cupsd" 2>/dev/null || true; wait "$daemon" "$cupsd" || true
  exit $status'
