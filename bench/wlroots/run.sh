#!/usr/bin/env bash
# The wlroots backend's timings beside wlr-randr and swaymsg, on a private headless
# sway (started and ended by the benchmark itself).
#   bench/wlroots/run.sh [build folder]      (default build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build/release}"
runs="${RUNS:-5}"
private="$(mktemp -d)"
trap 'rm -rf "$private"' EXIT
chmod 711 "$private"
mkdir -p "$private/run" && chmod 700 "$private/run"
env -u WAYLAND_DISPLAY -u SWAYSOCK TMPDIR="$private" XDG_RUNTIME_DIR="$private/run" \
  "$build/bench/wlroots/modeloom_wlroots_bench" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
