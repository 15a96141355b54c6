#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while
# (FUZZ_SECONDS, default 60). Crashes are left in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTOV_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C build-fuzz vhci_packet_fuzz tovcupsd_request_fuzz
mkdir -p build-fuzz/crashes
status=0
for target in vhci_packet_fuzz tovcupsd_request_fuzz; do
  echo "=== $target for ${seconds}s ==="
  mkdir -p "build-fuzz/corpus/$target"
  # The daemon's readers trace every request: keep those records out of the
  # host's /var/log/rvl by giving the run a private, empty /var/log.
  if (cd build-fuzz/crashes && unshare --mount --propagation private bash -c \
        'mount -t tmpfs tmpfs /var/log && exec "$@"' fuzz "../bin/$target" \
        -max_total_time="$seconds" -print_final_stats=1 "../corpus/$target" >"../$target.log" 2>&1); then
    grep -E 'Done|stat::(number_of_executed_units|new_units_added)' "build-fuzz/$target.log"
  else
    echo "$target found a fault:"; tail -40 "build-fuzz/$target.log"; status=1
  fi
done
exit $status
