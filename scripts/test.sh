#!/usr/bin/env bash
# Builds everything and runs every suite through CTest: the plain build (warnings
# are errors) and README's main job (scripts/demo.sh), the packages installed
# here and on a booted Debian 13 container, the bridge on Debian's kernel in a
# VM, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then the bridge's suites under ThreadSanitizer.
# Run as root (the suites use mount namespaces, test accounts and the CUPS
# scheduler).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
jobs=$(nproc)
status=0

bash scripts/start-services.sh || exit 1

stage() { # name, build dir, ctest args, command prefix, cmake args...
  local name=$1 dir=$2 ctest_args=$3 prefix=$4; shift 4
  echo "=== $name ==="
  cmake -S . -B "$dir" -G Ninja -DTOV_WERROR=ON "$@" >/dev/null || { status=1; return; }
  ninja -C "$dir" || { status=1; return; }
  # shellcheck disable=SC2086
  (cd "$dir" && $prefix ctest -j"$jobs" --output-on-failure --timeout 600 $ctest_args) || status=1
}

stage "tests" build "" ""
echo "=== the main job: bash scripts/demo.sh ==="
bash scripts/demo.sh || status=1
echo "=== Debian package: build, install, check, remove ==="
bash scripts/test-package.sh || status=1
echo "=== the packages on a booted Debian 13 host (systemd-nspawn) ==="
bash scripts/test-booted.sh || status=1
echo "=== USB redirection on Debian's kernel, in a VM (qemu) ==="
bash scripts/test-vm.sh || status=1
if [ "${TOV_QUICK:-0}" != 1 ]; then
  stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan "" "" -DTOV_SANITIZE=address
  # ThreadSanitizer maps its shadow memory at fixed places, which kernels with
  # high mmap entropy can collide with: run without address randomisation.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  echo "=== fuzz targets, a short run each ==="
  FUZZ_SECONDS=15 bash scripts/fuzz.sh || status=1
  # Not the abuse run: it makes the bridge allocate 2 GiB length words as
  # sent, and one such calloc takes minutes under ThreadSanitizer's shadow.
  stage "bridge tests under ThreadSanitizer" build-tsan "-L bridge -E BridgeAbuse" "setarch $(uname -m) -R" -DTOV_SANITIZE=thread
fi
exit $status
