# shellcheck shell=bash
# Helpers and flows shared by scripts/demo.sh and scripts/test-installed.sh,
# which source this file from their own folder. They work with the sourcing
# script's work folder ($work, where programs started in the background write
# their output), its list of background processes (pids) and its ok and bad
# functions, which report a check's result in that script's own words.
# shellcheck disable=SC2154 # work is the sourcing script's

check() { # description, command...: reports the command's result and returns it
  local what=$1; shift
  if "$@"; then ok "$what"; return 0; fi
  bad "$what"
  return 1
}
wait_for() { # seconds, command... : runs the command until it succeeds, at most that long
  local limit=$1 end; shift
  end=$((${EPOCHREALTIME/./} + limit * 1000000))
  until "$@"; do
    ((${EPOCHREALTIME/./} < end)) || return 1
    sleep 0.1
  done
}
has_text() { # file, text: the file holds the text (a process may still be writing it)
  grep -qF -- "$2" "$1" 2>/dev/null
}
has_line() { # file, line: the file holds the whole line
  grep -qxF -- "$2" "$1" 2>/dev/null
}
mode_is() { # path, octal mode
  [ "$(stat -c %a "$1" 2>/dev/null)" = "$2" ]
}
accepts() { # socket path: something listens there (a socket file that a stopped daemon left accepts nobody)
  perl -MIO::Socket::UNIX -e 'exit(IO::Socket::UNIX->new(Peer => $ARGV[0]) ? 0 : 1)' "$1" 2>/dev/null
}
start() { # name, command... : in the background, output in $work/<name>.log, its pid in <name>_pid
  local name=$1; shift
  "$@" </dev/null >"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "${name//-/_}_pid=$!"
}
queue_uri_is() { # queue, device URI
  lpstat -v "$1" 2>/dev/null | grep -F ": $2" >/dev/null
}
no_queue() { # queue
  ! lpstat -v "$1" >/dev/null 2>&1
}
completed_job_in() { # queue
  lpstat -W completed -o "$1" 2>/dev/null | grep . >/dev/null
}
# Starts the bridge program as "bridge" (see start), listening on the bridge
# socket. The bridge opens /dev/usb-vhci: the controller's socket is bound
# there in a private mount namespace, so the host's /dev is not touched.
start_bridge() { # controller socket, vhci-bridge program, bridge socket
  # shellcheck disable=SC2016 # the script's words are the inner shell's
  start bridge unshare --mount --propagation private bash -c '
    set -e
    mkdir -p "$0/devhost"
    mount --rbind /dev "$0/devhost"
    mount -t tmpfs -o mode=0755 tmpfs /dev
    for n in null zero random urandom; do touch /dev/$n; mount --bind "$0/devhost/$n" /dev/$n; done
    umount -l "$0/devhost"
    touch /dev/usb-vhci
    mount --bind "$1" /dev/usb-vhci
    exec "$2" "$3"' "$work" "$1" "$2" "$3"
}

# A flow calls at_step FLOW STEP, where the sourcing script defines it, after
# each step: there the script shows or checks more in its own words.
flow_step() { # flow, step
  if declare -F at_step >/dev/null; then at_step "$@"; fi
}

# The print flow, on this host's scheduler and /var/rvl: the session print
# service peer and tovcupsd started, then print_queue_flow and
# print_delete_flow below. The sourcing script defines tovcups_client, which
# runs the daemon's client as the user with the given arguments, and removes
# the queue, the sockets and the spool at its end. Steps for at_step: started,
# added, printed, deleted. Returns non-zero when a step that the next ones
# need failed.
print_flow() { # print service program, tovcupsd program, user, queue (NAME:dskN), job text
  local service=$1 daemon=$2 user=$3 queue=$4 text=$5
  start print-service "$service" --socket /var/rvl/.tovspool --printer "$queue"
  check "session print service listening on /var/rvl/.tovspool" wait_for 10 accepts /var/rvl/.tovspool || return 1
  start tovcupsd "$daemon"
  check "tovcupsd listening on /var/rvl/.tovcups" wait_for 10 accepts /var/rvl/.tovcups || return 1
  check "/var/rvl/.tovcups has mode 0777" mode_is /var/rvl/.tovcups 777
  flow_step print started
  print_queue_flow "$user" "$queue" "$text" "$work/print-service.log" || return 1
  print_delete_flow "$user" "$queue"
}

# With tovcupsd and the session print service running (its log given): a
# session queue added through the daemon by the user's client, a job printed to
# it with lp as the user through the scheduler and the cups-tov backend into
# the user's spool folder and handed to the print service. The job's text is
# written to $work/job.txt, lp's answer to $work/lp.out. Steps for at_step:
# added, printed. Returns non-zero when a step that the next ones need failed.
print_queue_flow() { # user, queue (NAME:dskN), job text, the print service's log
  local user=$1 queue=$2 text=$3 service_log=$4
  local session=${queue##*:dsk} enum spool spooled size
  # The daemon answers no add or delete request: the queue appears once its lpadmin has run.
  tovcups_client add "$queue" raw "$user" cups-tov:/ printer-is-shared=false >"$work/add.out" 2>&1
  check "client add as $user: exit 0, no reply" test $? = 0 -a ! -s "$work/add.out"
  check "daemon added queue $queue with device cups-tov:/" wait_for 20 queue_uri_is "$queue" cups-tov:/ || return 1
  enum=$(tovcups_client enum "$user" 2>&1)
  check "the daemon lists $queue for $user: '$enum'" grep -qxF "$queue" <(tr ';' '\n' <<<"$enum")
  flow_step print added

  printf '%s\n' "$text" >"$work/job.txt"
  chmod 0644 "$work/job.txt"
  runuser -u "$user" -- lp -d "$queue" "$work/job.txt" >"$work/lp.out" 2>&1
  check "lp as $user accepted the job" has_text "$work/lp.out" "request id is $queue-"
  check "job completed in CUPS" wait_for 60 completed_job_in "$queue"
  spool=/var/spool/cups-tov/$user
  check "spool folder $spool: directory 0700 $user:$user" \
    wait_for 10 eval "[ \"\$(stat -c '%F %a %U:%G' '$spool' 2>/dev/null)\" = 'directory 700 $user:$user' ]"
  spooled=$(ls -A "$spool" 2>/dev/null)
  check "one spool file, tov. and six characters: '$spooled'" grep -qxE 'tov\.[A-Za-z0-9]{6}' <<<"$spooled"
  spooled=$spool/$spooled
  check "spool file: regular file 0700 $user:$user" \
    test "$(stat -c '%F %a %U:%G' "$spooled" 2>/dev/null)" = "regular file 700 $user:$user"
  check "spool file holds the job's data" cmp -s "$spooled" "$work/job.txt"
  size=$(stat -c %s "$work/job.txt")
  check "the session print service got the spool file for session $session" \
    wait_for 10 has_line "$service_log" \
    "print request: file=$spooled printer=\"\" copies=1 session=$session user=$user size=$size answer=0"
  flow_step print printed
}

# The queue deleted through the daemon by the user's client. Step for at_step: deleted.
print_delete_flow() { # user, queue
  local user=$1 queue=$2
  tovcups_client delete "$queue" >"$work/delete.out" 2>&1
  check "client delete as $user: exit 0, no reply" test $? = 0 -a ! -s "$work/delete.out"
  check "daemon deleted queue $queue" wait_for 20 no_queue "$queue"
  flow_step print deleted
}

# The USB flow: the emulated controller started, the bridge given it at
# /dev/usb-vhci (see start_bridge), then usb_device_flow below. Both programs
# keep running for the caller to stop (controller_pid, bridge_pid). Steps for
# at_step: listening, client-done, ended. Returns non-zero when a step that the
# next ones need failed.
usb_flow() { # controller program, vhci-bridge program, sample client program
  local controller_program=$1 bridge_program=$2 client_program=$3
  local ctl=$work/vhci-controller.sock sock=$work/vhci-bridge.sock
  start controller "$controller_program" "$ctl"
  check "emulated controller listening on $ctl" wait_for 10 test -S "$ctl" || return 1
  start_bridge "$ctl" "$bridge_program" "$sock"
  check "vhci-bridge listening on $sock" \
    wait_for 10 eval "has_text '$work/bridge.log' 'server listen OK' && [ -S '$sock' ]" || return 1
  flow_step usb listening
  usb_device_flow "$client_program" "$sock" "$work/controller.log"
  check "the bridge logged the end of the connection" \
    wait_for 10 has_text "$work/bridge.log" 'client read thread exit'
  flow_step usb ended
}

# With a bridge listening on its socket and the emulated controller behind it
# (its log given): the sample client's HID keyboard plugged in through the
# bridge, typing "hi" and unplugged; the controller enumerated the device and
# saw its key reports, the disconnect and the hub's close. The client's output
# goes to $work/client.log. Step for at_step: client-done.
usb_device_flow() { # sample client program, bridge socket, the controller's log
  local client_program=$1 sock=$2 c=$3
  "$client_program" --keys hi "$sock" >"$work/client.log" 2>&1
  check "sample client through the bridge finished cleanly" test $? = 0 -a "$(tail -1 "$work/client.log")" = "done"
  flow_step usb client-done
  # The controller reports what it saw on its own poll; the hub closes after the client left.
  check "device enumerated with its ids, class, name and configuration" \
    wait_for 10 has_text "$c" 'f055:4b42 class 0/3 "TOV Sample Keyboard" at address 1, configuration 1'
  check "the key reports for \"h\" and \"i\" crossed to the controller" \
    wait_for 10 eval "has_text '$c' 'report 00 00 0b' && has_text '$c' 'report 00 00 0c'"
  check "the disconnect ended the device and cancelled its pending URB" \
    wait_for 10 has_text "$c" 'disconnected, 1 URBs cancelled'
  check "the bridge ended the connection and closed the hub" wait_for 10 has_text "$c" 'hub 0 closed'
}
