# shellcheck shell=bash
# For the test VM's suites (scripts/vm/suites), which source it in the guest
# as /vm/guest-lib.sh: the result lines the host reads
# (scripts/vm/run-suites.sh), and scripts/lib.sh's helpers (check, wait_for,
# has_text, start) working in this suite's folder under /tmp. A suite ends with `finish`, which stops what it
# started in the background, shows its logs and exits with its status.
suite=$(basename "$0" .sh)
work=/tmp/$suite
mkdir -p "$work"
pids=()
status=0

# shellcheck source=scripts/vm/run-suites.sh
. /vm/run-suites.sh
ok() { result ok "$*"; }
bad() {
  result FAIL "$*"
  status=1
}
# A step the next ones need failed: say which, and end the suite.
give_up() {
  bad "$suite: stopped here, the checks after this one need it"
  finish
}
# Stops what the suite started and shows the end of every log it kept on the console.
finish() {
  local p f
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for f in "$work"/*.log; do
    [ -e "$f" ] || continue
    echo "----- $suite: $(basename "$f") (its last 40 lines)"
    tail -40 "$f"
  done
  exit "$status"
}
# shellcheck source=scripts/lib.sh
. /vm/lib.sh
