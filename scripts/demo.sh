#!/usr/bin/env bash
# The main job: builds the programs and shows them doing their work on this
# machine - printing from a session through the real CUPS scheduler, USB
# redirection through the bridge, the service tools and the pop-up - with a
# short report of each step. Exits non-zero when any step fails. Cleans up
# after itself: queues, processes, sockets, the demo user and every file or
# folder it made.
# The sections run through DEMO_PARTS, their helpers through check and wait_for.
# shellcheck disable=SC2317
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$(dirname "$0")/.." || exit 1
root=$PWD
bin=$root/build-demo/bin
failed=0
work=$(mktemp -d /tmp/tov-demo.XXXXXX)
chmod 0755 "$work"
pids=()
cleanups=()
# Set by start (scripts/lib.sh) for the processes it starts.
tovcupsd_pid='' print_service_pid='' bridge_pid='' controller_pid='' xvfb_pid=''
# The print section's user and queue (session 7).
demo_user=tovdemo demo_queue=DemoOffice:dsk7

say()  { printf '\n== %s\n' "$*"; }
ok()   { printf '   ok    %s\n' "$*"; }
bad()  { printf '   FAIL  %s\n' "$*"; failed=1; }
show() { sed 's/^/         | /'; }
later() { cleanups+=("$*"); }
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" >/dev/null 2>&1; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
made_dir() { # makes a folder that was missing and removes it at the end
  [ -d "$1" ] && return 0
  mkdir -p "$1" && later "rm -rf '$1'"
}

# Programs that the demo runs as another user must be reachable by that user
# wherever this checkout lies (root's home is closed to others): they run from
# a copy of the built programs and libraries in the work folder, and the loader
# is pointed at the copied libraries, since the build tree's RUNPATH may name a
# folder that user cannot enter.
stage_for_users() {
  mkdir -p "$work/stage/lib" && cp -a "$bin" "$work/stage/bin" &&
    cp -a "$root"/build-demo/lib/*.so* "$work/stage/lib/" && chmod -R a+rX "$work/stage"
}
as_user() { # user, program in the build's bin/, arguments...
  local user=$1 program=$2; shift 2
  runuser -u "$user" -- env LD_LIBRARY_PATH="$work/stage/lib" "$work/stage/bin/$program" "$@"
}
install_backend() { # backend folder
  install -m 0700 -o root -g root "$bin/cups-tov" "$1/cups-tov" && later "rm -f '$1/cups-tov'"
  # A build whose RUNPATH is relative to the program ($ORIGIN/../lib) makes the
  # copy look for its libraries in a lib folder beside the backend folder:
  # provide one there for the demo's run when none exists.
  ldd "$1/cups-tov" | grep 'not found' >/dev/null || return 0
  local libs
  libs=$(readlink -m "$1/../lib")
  [ -e "$libs" ] && return 0
  made_dir "$libs" && cp -a "$work"/stage/lib/*.so* "$libs/"
}

# The host libraries' trace files go to /var/log/rvl; keep them only if it was there.
made_dir /var/log/rvl

say "Build"
if cmake -S . -B build-demo -G Ninja -DBUILD_TESTING=OFF >"$work/build.log" 2>&1 && ninja -C build-demo >>"$work/build.log" 2>&1; then
  ok "all programs built"
else
  bad "build"
fi
[ "$failed" = 0 ] || { tail -20 "$work/build.log"; exit 1; }
for p in vhci-bridge tovcupsd cups-tov tovlpr tovsdcutil usb-notify cdm-dump wcam-query popup-dialog tovmsdaemon; do
  ldd "$bin/$p" | grep tcmalloc >/dev/null || bad "$p links tcmalloc"
done
[ "$failed" = 0 ] && ok "every program links tcmalloc"
check "programs staged for other users in $work/stage" stage_for_users

# ---------------------------------------------------------------------------
print_demo() {
  say "Printing from a session"
  if bash scripts/start-services.sh; then ok "CUPS scheduler running"; else bad "CUPS scheduler"; return; fi
  # Test suites run their own tovcupsd in private mount namespaces: only one
  # on the host's socket is in the way.
  if [ -e /var/rvl/.tovcups ]; then bad "a tovcupsd already serves /var/rvl/.tovcups on this host; not touching it"; return; fi
  made_dir /var/rvl
  made_dir /var/spool/cups-tov

  local backend_dir
  backend_dir="$(cups-config --serverbin)/backend"
  [ -e "$backend_dir/cups-tov" ] || install_backend "$backend_dir"
  check "cups-tov in $backend_dir, mode 0700 root" test "$(stat -c '%a %U' "$backend_dir/cups-tov")" = "700 root"
  check "cups-tov finds its libraries" bash -c "! ldd '$backend_dir/cups-tov' | grep 'not found' >/dev/null"

  useradd --no-create-home --user-group --shell /usr/sbin/nologin "$demo_user" 2>/dev/null
  later "userdel $demo_user; rm -rf /var/spool/cups-tov/$demo_user"
  check "demo user $demo_user" id "$demo_user"

  later "rm -f /var/rvl/.tovspool /var/rvl/.tovcups"
  later "lpadmin -x '$demo_queue'"
  print_flow "$bin/tov-print-service" "$bin/tovcupsd" "$demo_user" "$demo_queue" \
    "Hello from a session of $demo_user."
  kill "$tovcupsd_pid" "$print_service_pid" 2>/dev/null
}
# The daemon's client, run by the demo user (see print_flow).
tovcups_client() { as_user "$demo_user" tovcups-client "$@"; }

# ---------------------------------------------------------------------------
usb_demo() {
  say "USB redirection"
  # The emulated virtual host controller answers where the kernel driver's
  # device node would be; in enumeration mode it enumerates what a client
  # plugs in. The bridge gets it at /dev/usb-vhci.
  usb_flow "$bin/tov-vhci-controller" "$bin/vhci-bridge" "$bin/tov-usb-client"
  kill "$bridge_pid" "$controller_pid" 2>/dev/null
}

# tovhostcheck on the demo's set-up, as far as the demo makes a host: the road
# of a session print job (the scheduler, the backend, tovcupsd, the session
# print service). The rest of its report speaks of what the demo does not set
# up as a host has it - installed programs, their units and logrotate file,
# the other services, the controller (the bridge gets its own privately) and
# this host's scheduler configuration - so those lines are named, not shown.
host_check() {
  local claimed='scheduler|backend|backend-discovery|tovcupsd-socket|tovcupsd-reply|service \.tovspool' c others
  "$bin/tovhostcheck" >"$work/hostcheck.out" 2>&1
  echo "         tovhostcheck on this set-up, the checks of a session print job's road:"
  awk -v claimed="^[a-zA-Z]+ +($claimed):" '/^[a-zA-Z]/ { shown = $0 ~ claimed } shown' "$work/hostcheck.out" | show
  others=$(awk -v claimed="^[a-zA-Z]+ +($claimed):" '/^[a-zA-Z]/ && $0 !~ claimed { sub(/^[a-zA-Z]+ +/, ""); sub(/:.*/, ""); print }' \
    "$work/hostcheck.out" | paste -sd, | sed 's/,/, /g')
  echo "         not claimed here (the demo's programs are not installed, nor is it a session host): $others"
  for c in scheduler backend backend-discovery tovcupsd-socket tovcupsd-reply "service .tovspool"; do
    check "tovhostcheck: $c ok" grep -q "^ok  *$c:" "$work/hostcheck.out"
  done
}

# What the demo shows between the steps of the shared flows (scripts/lib.sh).
at_step() { # flow, step
  case "$1 $2" in
    "print started")
      stat -c '%A %n' /var/rvl/.tovcups | show
      host_check
      ;;
    "print added")
      lpstat -v "$demo_queue" | show
      echo "         printers of $demo_user through the daemon:"
      tovcups_client enum "$demo_user" 2>&1 | show
      echo "         tovprinters as $demo_user:"
      as_user "$demo_user" tovprinters >"$work/tovprinters.out" 2>&1
      show <"$work/tovprinters.out"
      check "tovprinters as $demo_user listed the session's printer" \
        grep -qxF "\"$demo_queue\", \"session driver\", \"TOV\", \"session printer\"" "$work/tovprinters.out"
      ;;
    "print printed")
      echo "         lp as $demo_user:"
      show <"$work/lp.out"
      echo "         spool file written by cups-tov:"
      stat -c '%A %U:%G %s bytes %n' /var/spool/cups-tov/"$demo_user" /var/spool/cups-tov/"$demo_user"/tov.* 2>&1 | show
      echo "         what the session print service received:"
      grep 'print request' "$work/print-service.log" | show
      ;;
    "usb listening")
      head -8 "$work/bridge.log" | show
      echo "         sample client: a HID keyboard on port 1, typing \"hi\", then unplugged"
      ;;
    "usb client-done") show <"$work/client.log" ;;
    "usb ended")
      echo "         what crossed the bridge (handshake, port reset, control transfers, disconnect):"
      sed -n '9,$p' "$work/bridge.log" | head -80 | show
      echo "         what the controller learnt:"
      show <"$work/controller.log"
      ;;
  esac
}

# ---------------------------------------------------------------------------
tools_demo() {
  say "Service tools"
  made_dir /var/rvl
  local sdc_record
  # Session 3: 2000000/500000 bps, line 100000000, latency 12, rtt 25, graphics 1500000,
  # audio 64000, printer 0, drive 1000/2000; session 9: 800000/120000, 50000000, 40, 80,
  # 600000, 32000, 8000, 0/0 (eleven little-endian 32-bit integers each).
  sdc_record=0300000080841e0020a1070000e1f5050c0000001900000060e3160000fa000000000000e8030000d00700000900000000350c00c0d4010080f0fa022800000050000000c0270900007d0000401f00000000000000000000
  start sdc "$bin/tov-trans-service" --socket /var/rvl/.tovsdc --kind 0 --hex "$sdc_record"
  start usb "$bin/tov-trans-service" --socket /var/rvl/.tovusb --kind 0 --text "device 65540 attached" --nul
  start cdm "$bin/tov-trans-service" --socket /var/rvl/.tovcdm --kind 5
  start wcam "$bin/tov-trans-service" --socket /var/rvl/.tovwcamsd --kind 0 --hex 07000000
  later "rm -f /var/rvl/.tovsdc /var/rvl/.tovusb /var/rvl/.tovcdm /var/rvl/.tovwcamsd"
  check "four service peers listening" \
    wait_for 5 test -S /var/rvl/.tovsdc -a -S /var/rvl/.tovusb -a -S /var/rvl/.tovcdm -a -S /var/rvl/.tovwcamsd

  echo "         tovsdcutil -q all:"
  "$bin/tovsdcutil" -q all | show
  check "tovsdcutil printed both sessions" bash -c "'$bin/tovsdcutil' -q all | grep -c 'session id:' | grep -x 2 >/dev/null"
  local out
  out=$("$bin/usb-notify" 0 /devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2)
  echo "         usb-notify 0 .../usb1/1-4/1-4.2 -> '$out' (exit $?)"
  check "usb-notify printed the service's answer" test "$out" = "device 65540 attached"
  "$bin/cdm-dump"
  check "cdm-dump exit 0" test $? = 0
  tail -1 /var/log/rvl/trace.log 2>/dev/null | cut -f2,4,5,9 | show
  out=$("$bin/wcam-query" 0 /sys/devices/pci0000:00/usb1/1-2/1-2:1.0/video4linux/video3)
  echo "         wcam-query 0 .../video4linux/video3 -> '$out'"
  check "wcam-query printed 7" test "$out" = 7
  # The peers print a request on their own poll, after the tool has its answer.
  check "each service logged the request it received" \
    wait_for 5 eval "has_text '$work/sdc.log' request && has_text '$work/usb.log' request && has_text '$work/cdm.log' request && has_text '$work/wcam.log' request"
  echo "         requests the services received:"
  cat "$work"/sdc.log "$work"/usb.log "$work"/cdm.log "$work"/wcam.log | grep request | cut -c1-150 | show
}

# ---------------------------------------------------------------------------
popup_demo() {
  say "Pop-up dialog under Xvfb"
  local display=:$((90 + RANDOM % 100))
  start xvfb Xvfb "$display" -nolisten tcp -screen 0 800x600x24
  wait_for 10 eval "DISPLAY=$display xdpyinfo >/dev/null 2>&1" || { bad "Xvfb did not start"; return; }
  DISPLAY=$display "$bin/popup-dialog" -b yes_no -i question -h "Demo question" -m "Save the session's work?" >"$work/popup.out" 2>&1 &
  local popup=$!
  if DISPLAY=$display timeout 10 xdotool search --sync --name "Demo question" >/dev/null; then
    ok "dialog shown"
    sleep 0.5
    DISPLAY=$display import -window root "$work/popup.png" 2>/dev/null
    # No window manager gives the focus here: give it as one would by clicking, then answer Yes.
    local window
    window=$(DISPLAY=$display timeout 10 xdotool search --sync --onlyvisible --name "^Demo question$" | head -1)
    DISPLAY=$display xdotool windowfocus --sync "$window" key alt+y 2>/dev/null
    echo "         pressed Alt+Y in window $window"
  fi
  timeout 10 tail --pid="$popup" -f /dev/null || { kill "$popup"; bad "popup-dialog did not end"; }
  wait "$popup" 2>/dev/null
  echo "         output: $(cat "$work/popup.out")"
  check "popup-dialog answered by xdotool printed one PopupResult line" grep -qx 'PopupResult=yes' "$work/popup.out"
  kill "$xvfb_pid" 2>/dev/null
}

# DEMO_PARTS picks sections, e.g. DEMO_PARTS="usb tools"; all by default.
for part in ${DEMO_PARTS:-print usb tools popup}; do
  "${part}_demo"
done

say "Result"
if [ "$failed" = 0 ]; then echo "   every step worked"; else echo "   some steps failed (see above)"; fi
exit $failed
