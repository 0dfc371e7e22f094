#!/usr/bin/env bash
# Starts or stops the private Wine session the Windows tests run in:
#   wine-session.sh start <prefix>   creates the prefix on first use, keeps a
#                                    wineserver and a desktop running
#   wine-session.sh stop <prefix>    ends every Wine process of that prefix
# Run it under a display (xvfb-run) so windows and the notification area work.
# A persistent wineserver and desktop save about a second per test process.
set -euo pipefail
cmd=${1:?start or stop}
prefix=${2:?wine prefix folder}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
case "$cmd" in
  start)
    mkdir -p "$prefix"
    if [ ! -f "$prefix/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      # The first boot leaves a second Service Control Manager until its
      # server ends; services made through one are unknown to the other.
      "$server" -w
    fi
    "$server" -p >/dev/null 2>&1 &
    sleep 0.5
    # A desktop window keeps explorer (and so the shell services) alive.
    ("$wine" explorer /desktop=qbagent-tests,800x600 >/dev/null 2>&1 &)
    sleep 1
    ;;
  stop)
    "$server" -k >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop <prefix>" >&2
    exit 2
    ;;
esac
