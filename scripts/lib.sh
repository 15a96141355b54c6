# shellcheck shell=bash
# Helpers shared by scripts/demo.sh and scripts/test-installed.sh, which source
# this file from their own folder. They work with the sourcing script's work
# folder ($work, where programs started in the background write their output),
# its list of background processes (pids) and its ok and bad functions, which
# report a check's result in that script's own words.
# shellcheck disable=SC2154 # work is the sourcing script's

check() { # description, command...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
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
