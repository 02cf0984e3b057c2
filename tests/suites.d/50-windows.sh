#!/usr/bin/env bash
# The Windows build under Wine: cross-builds modeloom.exe, modeloomctl.exe and the
# Windows integration tests with mingw-w64 (preset "windows"), then runs the tests
# in a fresh Wine session (its own prefix, Xvfb, the RandR helper holding extra modes
# and an EDID, a persistent wineserver), and checks that modeloom.exe serves the page
# set through its browser shell. Everything it starts is ended by its trap.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
jobs="${MODELOOM_JOBS:-$(nproc)}"
start=$SECONDS
stamp() { printf '[windows %3ds] %s\n' $((SECONDS - start)) "$*"; }

stamp "cross-build (preset windows)"
cmake --preset windows >/dev/null
cmake --build build/windows -j "$jobs"

stamp "RandR helper"
mkdir -p build/win-host
cc -std=c11 -D_DEFAULT_SOURCE -O1 -Wall -Wextra -Werror -o build/win-host/xrandr_helper \
    tests/win32/xrandr_helper.c -lXrandr -lX11

source tests/win32/wine_session.sh
modeloom_pid=""
cleanup() {
    if [ -n "$modeloom_pid" ]; then
        kill "$modeloom_pid" 2>/dev/null || true
        wait "$modeloom_pid" 2>/dev/null || true
    fi
    ml_wine_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stamp "Wine session"
ml_wine_start "$here/build/win-host/xrandr_helper"

stamp "Windows tests"
ctest --preset windows -j "$jobs"

stamp "modeloom.exe through its browser shell"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
MODELOOM_PORT="$port" MODELOOM_OPEN_BROWSER=0 MODELOOM_SHELL=browser wine build/windows/modeloom.exe --hidden \
    >"$ML_WINE_DIR/modeloom.out" 2>"$ML_WINE_DIR/modeloom.err" </dev/null &
modeloom_pid=$!
url=""
for _ in $(seq 1 600); do
    url="$(grep -o 'http://127\.0\.0\.1:[0-9]*/#secret=[0-9a-f]*' "$ML_WINE_DIR/modeloom.out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    kill -0 "$modeloom_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$url" ]; then
    echo "modeloom.exe did not start its browser shell" >&2
    cat "$ML_WINE_DIR/modeloom.err" >&2 || true
    exit 1
fi
grep -q "on Windows" "$ML_WINE_DIR/modeloom.err" || { echo "modeloom.exe did not start on the Windows services" >&2; exit 1; }
curl -fsS --max-time 5 "http://127.0.0.1:$port/bridge.js" -o "$ML_WINE_DIR/bridge.js"
[ -s "$ML_WINE_DIR/bridge.js" ] || { echo "modeloom.exe served an empty /bridge.js" >&2; exit 1; }
curl -fsS --max-time 5 "http://127.0.0.1:$port/" -o "$ML_WINE_DIR/index.html"
grep -qi "<html" "$ML_WINE_DIR/index.html" || { echo "modeloom.exe served no page at /" >&2; exit 1; }
# The displays page in Chromium, when the page tests' tools are there (tests/suites.d/20-pages.sh).
if command -v node >/dev/null && [ -f tests/e2e/node_modules/playwright-core/package.json ] && [ -x /usr/bin/chromium ]; then
    node tests/win32/pages_check.js "$url"
else
    echo "(displays page in Chromium skipped: playwright-core or Chromium missing)"
fi
stamp "done"
