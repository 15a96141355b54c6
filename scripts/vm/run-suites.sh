# shellcheck shell=bash
# The guest's side of a test VM run, sourced by its init (scripts/vm/init, or
# the booted host's check unit, scripts/vm/booted-check): runs the suites and
# checks the kernel log. Results go to descriptor 3, the second serial port,
# one line each, all starting "TOV-VM ": "suite NAME", "ok TEXT", "FAIL TEXT",
# "end NAME STATUS", "note TEXT", and "done" last (scripts/vm/vm-lib.sh's
# vm_report reads them). Everything else goes to the console.

result() { echo "TOV-VM $*" >&3; echo "TOV-VM $*"; }

# Each suite of /vm/suites/list ("NAME SECONDS" per line: /vm/suites/NAME.sh,
# killed after SECONDS), in order.
run_suites() {
  local suite seconds s
  while read -r suite seconds; do
    result suite "$suite"
    timeout -s KILL "$seconds" bash "/vm/suites/$suite.sh"
    s=$?
    ((s == 137)) && result FAIL "suite $suite killed after its $seconds s"
    result end "$suite" "$s"
  done </vm/suites/list
}

# The kernel log: no oops, warning, BUG or hung task; shown whole on the console.
check_kernel_log() {
  local log bad line
  log=$(dmesg)
  bad=$(grep -E 'Oops|WARNING:|BUG:|blocked for more than|general protection|Call Trace|Kernel panic|hung_task' <<<"$log")
  if [ -n "$bad" ]; then
    while read -r line; do result FAIL "kernel log: $line"; done <<<"$bad"
  else
    result ok "the kernel log holds no oops, warning, BUG or hung task ($(wc -l <<<"$log") lines)"
  fi
  echo "----- kernel log -----"
  echo "$log"
  echo "----- end of kernel log -----"
}
