#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: quiet unless WINEDEBUG says
# otherwise, and with the exit status of the program.
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
