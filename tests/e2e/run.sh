#!/usr/bin/env bash
# Runs the page tests headless in Debian's Chromium through playwright-core.
#   tests/e2e/run.sh                 against the mock bridge (a server started by the tests)
#   E2E_URL=<address> run.sh         against the running program's browser shell
#   run.sh cases/boot.test.js        only some files
#   E2E_CONCURRENCY=2 run.sh         two test files at a time (each has its own browser, program and ports)
# Screenshots go to build/e2e-artifacts/ (E2E_ARTIFACTS to change). Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")"

chromium="${E2E_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "e2e: $chromium not found; install Debian's chromium (scripts/install.sh)" >&2
  exit 1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "e2e: node and npm are needed" >&2
  exit 1
fi

# Install the locked dependencies when they are missing or the lock file changed.
if [ ! -f node_modules/playwright-core/package.json ] || ! cmp -s package-lock.json node_modules/.e2e-lock; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.e2e-lock
fi

if [ $# -eq 0 ]; then
  set -- cases/*.test.js
fi
exec node --test --test-concurrency="${E2E_CONCURRENCY:-1}" --test-timeout=240000 "$@"
