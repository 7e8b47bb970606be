#!/usr/bin/env bash
# start|stop PREFIX: one persistent wineserver for a whole test run. Without
# it every wine process starts its own server (about 0.5 s), and helper
# processes that inherit the test runner's pipes make it wait or hang.
set -u
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    "$(dirname "$0")/wine_run.sh" wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    ;;
esac
exit 0
