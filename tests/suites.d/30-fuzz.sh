#!/usr/bin/env bash
# Bounded fuzzing of the parsers of outside input (EDID images, key/value files).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
export FUZZ_BUILD_DIR="$here/build/fuzz"
bash "$here/tests/fuzz/run_fuzz.sh"
bash "$here/tests/fuzz_vdf/run_fuzz.sh"
