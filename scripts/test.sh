#!/usr/bin/env bash
# Checks the formatting of the C++ sources, builds Modeloom and runs every test:
# the core and integration suites built with AddressSanitizer +
# UndefinedBehaviorSanitizer (warnings are errors), the thread
# tests under ThreadSanitizer, and the further suites in tests/suites.d.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
start=$SECONDS
section() { printf '\n=== %s (at %ds) ===\n' "$*" $((SECONDS - start)); }
section "packages"
bash scripts/install.sh

section "formatting"
bash scripts/check_format.sh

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
# script in tests/suites.d runs in name order and fails the run on failure. A
# suite's NAME.prepare.sh, when present, starts in the background before the first
# suite (long builds overlap the suites that mostly wait); the suite waits for it.
declare -A prepared
for prep in tests/suites.d/*.prepare.sh; do
  [ -e "$prep" ] || continue
  name="$(basename "$prep" .prepare.sh)"
  bash "$prep" >"build/suite-$name.prepare.log" 2>&1 &
  prepared[$name]=$!
done
for suite in tests/suites.d/*.sh; do
  [ -e "$suite" ] || continue
  case "$suite" in *.prepare.sh) continue ;; esac
  name="$(basename "$suite" .sh)"
  if [ -n "${prepared[$name]:-}" ]; then
    section "suite $name: waiting for its preparation"
    if ! wait "${prepared[$name]}"; then
      cat "build/suite-$name.prepare.log" >&2
      echo "the preparation of suite $name failed" >&2
      exit 1
    fi
    tail -n 3 "build/suite-$name.prepare.log"
  fi
  section "suite $name"
  bash "$suite"
done
section "all tests passed"
