#!/usr/bin/env bash
# The X backend's enumeration and switch timings beside xrandr, on a private Xorg
# with the dummy driver (started and ended by the benchmark itself).
#   bench/x11/run.sh [build folder]      (default build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build/release}"
runs="${RUNS:-5}"
"$build/bench/x11/modeloom_x11_bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true
