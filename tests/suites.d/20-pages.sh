#!/usr/bin/env bash
# The page set in Debian's Chromium: first the tests that need the mock bridge (failures
# and events planted on demand), then every other test against the real program
# (browser shell on a simulated machine) built by the ci preset.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export E2E_ARTIFACTS="${E2E_ARTIFACTS:-$here/build/e2e-artifacts}"
# Most of a page test is waiting (the boot screen, the countdown, reconnection): two files at a time.
export E2E_CONCURRENCY="${E2E_CONCURRENCY:-2}"
E2E_MOCK_ONLY=1 bash "$here/tests/e2e/run.sh"
E2E_PROGRAM="$here/build/ci/modeloom" bash "$here/tests/e2e/run.sh"
