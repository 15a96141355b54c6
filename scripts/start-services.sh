#!/usr/bin/env bash
# Starts the CUPS scheduler when it is not answering (CI machines run no init system).
set -euo pipefail
if lpstat -r 2>/dev/null | grep -q 'is running'; then
  exit 0
fi
if command -v systemctl >/dev/null && systemctl start cups 2>/dev/null; then
  :
else
  mkdir -p /run/cups
  /usr/sbin/cupsd
fi
for _ in $(seq 1 100); do
  lpstat -r 2>/dev/null | grep -q 'is running' && exit 0
  sleep 0.1
done
echo "start-services: the CUPS scheduler did not come up" >&2
exit 1
