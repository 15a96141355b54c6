#!/usr/bin/env bash
# Builds tovcupsd and its benchmark, starts tovcupsd in a private mount
# namespace (its own /var/rvl and /var/log/rvl over an overlay of /var), and
# times it there against the CUPS tools and a plain fork server (README.md).
# Run as root. ROUNDS=N sets the rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" tovcupsd tovcupsd_bench >/dev/null
bash "$root/scripts/start-services.sh"

user=tovbench$$
useradd --no-create-home --user-group --shell /usr/sbin/nologin "$user"
scratch=$(mktemp -d /tmp/tovcupsd-bench.XXXXXX)
cleanup() { userdel "$user" >/dev/null 2>&1 || true; rm -rf "$scratch"; }
trap cleanup EXIT
mkdir -p "$scratch/upper" "$scratch/work"

# shellcheck disable=SC2016 # the words are the inner shell's
TOVBENCH_KEEP_LOG="${TOVBENCH_KEEP_LOG:-}" BIN="$build/bin" USER_NAME="$user" SCRATCH="$scratch" ROUNDS="${ROUNDS:-30}" \
nice -n "${NICE:-0}" unshare --mount --propagation private bash -c '
  set -euo pipefail
  mount -t overlay overlay -o "lowerdir=/var,upperdir=$SCRATCH/upper,workdir=$SCRATCH/work" /var
  mkdir -p /var/rvl /var/log/rvl
  # lpadmin, run by the daemon, says things on standard error: keep them apart.
  "$BIN/tovcupsd" >"$SCRATCH/daemon.out" 2>&1 & daemon=$!
  for _ in $(seq 1 100); do [ -S /var/rvl/.tovcups ] && break; sleep 0.05; done
  status=0
  "$BIN/tovcupsd_bench" "$USER_NAME" "$ROUNDS" "$daemon" || status=$?
  [ -z "${TOVBENCH_KEEP_LOG:-}" ] || cp /var/log/rvl/trace.log "$TOVBENCH_KEEP_LOG"
  kill -TERM "$daemon"; wait "$daemon" || true
  exit $status'
