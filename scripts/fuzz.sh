#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while
# (FUZZ_SECONDS per target, default 60), FUZZ_JOBS targets at a time
# (default 2). Each starts from the seeds committed under
# fuzz/<folder>/corpus/<target>/ and from what earlier runs kept in
# build-fuzz/corpus/<target>/. Crashes are left in build-fuzz/crashes/.
# FUZZ_TARGETS (space-separated) runs only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
all_targets=(vhci_packet_fuzz vhci_stream_fuzz tovcupsd_request_fuzz tovcupsd_connection_fuzz popup_args_fuzz
             tools_reply_fuzz spool_reply_fuzz usb_vhci_reply_fuzz usbip_stream_fuzz backend_job_fuzz)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTOV_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C build-fuzz "${targets[@]}"
mkdir -p build-fuzz/crashes

# Runs one target; its exit status is the fuzzer's.
run_target() {
  local target=$1 corpus="build-fuzz/corpus/$1" seeds
  mkdir -p "$corpus"
  for seeds in fuzz/*/corpus/"$target"; do
    if [ -d "$seeds" ]; then cp -n "$seeds"/* "$corpus"/; fi
  done
  # Trace records of the host libraries stay out of the host's /var/log/rvl:
  # the run gets a private, empty /var/log.
  (cd build-fuzz/crashes && unshare --mount --propagation private bash -c \
      'mount -t tmpfs tmpfs /var/log && exec "$@"' fuzz "../bin/$target" \
      -max_total_time="$seconds" -print_final_stats=1 "../corpus/$target" >"../$target.log" 2>&1)
}

# Prints a finished target's figures, or the end of its log after a fault.
report() {
  local target=$1 result=$2
  echo "=== $target, ${seconds}s ==="
  if [ "$result" -eq 0 ]; then
    grep -E 'stat::(number_of_executed_units|new_units_added)' "build-fuzz/$target.log"
    grep -E '^#[0-9]+.*cov:' "build-fuzz/$target.log" | tail -1
  else
    echo "$target found a fault:"; tail -40 "build-fuzz/$target.log"
  fi
}

# Each target runs in a process group of its own (job control), so that the
# fuzzer and its helpers stop with it whatever way this script ends.
set -m
pids=()
# shellcheck disable=SC2317 # run by the trap
stop_fuzzers() {
  local p
  for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null || true; done
}
trap stop_fuzzers EXIT
trap 'exit 1' INT TERM HUP

status=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  batch=("${targets[@]:first:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    run_target "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    result=0
    wait "${pids[$i]}" || result=$?
    report "${batch[$i]}" "$result"
    if [ "$result" -ne 0 ]; then status=1; fi
  done
done
exit $status
