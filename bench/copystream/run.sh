#!/usr/bin/env bash
# Builds the CopyStream benchmark and spools a job (1 GiB unless SIZE_MIB says
# otherwise) through CopyStream and through cp, side by side, in a scratch
# folder on the disk that holds /var/spool. The run has a private /var/log so
# the stream copy's trace records stay out of the host's log. Run as root.
# SIZE_MIB=N and ROUNDS=N change the job size and the number of rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DTOV_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" copystream_bench >/dev/null

scratch=$(mktemp -d /var/tmp/copystream-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016 # the words are the inner shell's
BENCH="$build/bin/copystream_bench" SCRATCH="$scratch" SIZE_MIB="${SIZE_MIB:-1024}" ROUNDS="${ROUNDS:-5}" \
unshare --mount --propagation private bash -c '
  set -euo pipefail
  mount -t tmpfs -o mode=0755 tmpfs /var/log
  "$BENCH" "$SCRATCH" "$SIZE_MIB" "$ROUNDS"'
