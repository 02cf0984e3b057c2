#!/usr/bin/env bash
# The side-by-side benchmarks, each against its baseline in the same run, repeated
# (5 times unless RUNS says otherwise): median and spread of every ratio.
#   bench/run_ratios.sh [build folder]      (default build/release)
# Needs node and npm (the npm `vdf` parser and `ws` are installed into bench/node,
# playwright-core into tests/e2e) and Debian's Chromium for the bridge.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
runs="${RUNS:-5}"

install_locked() {  # folder
  if [ ! -f "$1/node_modules/.installed-lock" ] || ! cmp -s "$1/package-lock.json" "$1/node_modules/.installed-lock"; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$1/package-lock.json" "$1/node_modules/.installed-lock"
  fi
}
install_locked "$here/bench/node"
if [ ! -f "$here/tests/e2e/node_modules/playwright-core/package.json" ]; then
  (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi

"$build/bench/modeloom_bench" --benchmark_filter='BM_ProcessListingVsBaselines|BM_VdfParseVsNpm' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true
node "$here/bench/pages/bridge_bench.js" "$build/modeloom" "$runs"
