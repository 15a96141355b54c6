#!/usr/bin/env bash
# Runs one of scripts/lib.sh's flows inside the booted container of
# scripts/test-booted.sh, on the packages installed there: tovcupsd and the
# bridge are the ones their units run, the peers and clients come from the
# stage this script lies in (bin/, lib/ beside its scripts/ folder).
#   bash booted-flows.sh print USER QUEUE SERVICE_LOG  a session queue added and printed to
#   bash booted-flows.sh delete USER QUEUE             the queue deleted
#   bash booted-flows.sh usb SOCKET CONTROLLER_LOG     the sample device through the bridge
# Prints one ok/FAILED line per check; exits non-zero when any fails.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib.sh
source "$here/lib.sh"
stage=$(dirname "$here")
fail=0
ok() { echo "  ok: $*"; }
bad() { echo "  FAILED: $*"; fail=1; }
usage() { echo "usage: bash booted-flows.sh print USER QUEUE SERVICE_LOG | delete USER QUEUE | usb SOCKET LOG" >&2; exit 2; }
work=$(mktemp -d /var/tmp/tov-flow.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
user=
# The daemon's client, run by the user (see print_queue_flow).
tovcups_client() { runuser -u "$user" -- env LD_LIBRARY_PATH="$stage/lib" "$stage/bin/tovcups-client" "$@"; }

case ${1:-} in
  print)
    [ $# = 4 ] || usage
    user=$2
    print_queue_flow "$user" "$3" "Booted check: a job from $user." "$4"
    ;;
  delete)
    [ $# = 3 ] || usage
    user=$2
    print_delete_flow "$user" "$3"
    ;;
  usb)
    [ $# = 3 ] || usage
    export LD_LIBRARY_PATH=$stage/lib
    usb_device_flow "$stage/bin/tov-usb-client" "$2" "$3"
    ;;
  *) usage ;;
esac
exit $fail
