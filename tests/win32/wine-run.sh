#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: quiet unless WINEDEBUG says
# otherwise, and with the exit status of the program.
#
# The program's output goes to a file first and is shown when it ends: Wine
# services that the program happens to start (the desktop process, for one)
# inherit its output handles and outlive it, and a reader waiting for the end of
# a pipe held by them would wait until the Wine session ends.
export WINEDEBUG="${WINEDEBUG:--all}"
output="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")"
trap 'rm -f "$output"' EXIT
status=0
wine "$@" >"$output" 2>&1 </dev/null || status=$?
cat "$output"
exit $status
