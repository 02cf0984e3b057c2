#!/usr/bin/env bash
# Builds Modeloom and runs every test: the core and integration suites built with
# AddressSanitizer + UndefinedBehaviorSanitizer (warnings are errors), the thread
# tests under ThreadSanitizer, and the further suites in tests/suites.d.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
start=$SECONDS
section() { printf '\n=== %s (at %ds) ===\n' "$*" $((SECONDS - start)); }
section "packages"
bash scripts/install.sh

jobs="${MODELOOM_JOBS:-$(nproc)}"

section "build (warnings are errors; AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake --preset ci >/dev/null
cmake --build build/ci -j "$jobs"

section "tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset ci -j "$jobs" -LE threads

section "ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target modeloom_tests modeloom_text_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan

# Further suites (browser end-to-end, fuzzing, Windows build under Wine): each
# script in tests/suites.d runs in name order and fails the run on failure.
for suite in tests/suites.d/*.sh; do
  [ -e "$suite" ] || continue
  section "suite $(basename "$suite" .sh)"
  bash "$suite"
done
section "all tests passed"
