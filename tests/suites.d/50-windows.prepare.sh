#!/usr/bin/env bash
# Started in the background when the suites begin (scripts/test.sh), at a lower
# priority: the Windows cross-build runs while the page tests mostly wait on the
# browser, so 50-windows.sh finds it done.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
jobs="${MODELOOM_JOBS:-$(nproc)}"
cmake --preset windows >/dev/null
nice -n 10 cmake --build build/windows -j "$jobs"
