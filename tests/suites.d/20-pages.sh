#!/usr/bin/env bash
# The page set in Debian's Chromium: first against the mock bridge, then against the
# real program (browser shell on a simulated machine) built by the ci preset.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export E2E_ARTIFACTS="${E2E_ARTIFACTS:-$here/build/e2e-artifacts}"
bash "$here/tests/e2e/run.sh"
E2E_PROGRAM="$here/build/ci/modeloom" bash "$here/tests/e2e/run.sh"
