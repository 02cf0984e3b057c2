#!/usr/bin/env bash
# Runs bench/window/shells_bench.js under its own Xvfb and session bus.
#   bash bench/window/run.sh build/release/modeloom [runs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="$(realpath "${1:?usage: run.sh <path of modeloom> [runs]}")"
runs="${2:-5}"
if [ -z "${MODELOOM_WINDOW_BUS:-}" ]; then
    MODELOOM_WINDOW_BUS=1 exec dbus-run-session -- bash "$0" "$program" "$runs"
fi
work="$(mktemp -d /tmp/modeloom-bench-window-XXXXXX)"
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
exec 5>&-
export DISPLAY=":$(cat "$work/display")"
mkdir -m 700 -p "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
node "$here/bench/window/shells_bench.js" "$program" "$runs"
