#!/usr/bin/env bash
# The page cases against the program's own window, driven by WebKitGTK's WebDriver
# (WebKitWebDriver starts the program with "--automation"), under Xvfb in a session
# bus of its own.
#
#   tests/window/webdriver.sh BUILD_DIR [CASE_FILE...]   (paths relative to tests/e2e)
#   tests/window/webdriver.sh BUILD_DIR all              every case file that fits the window
#
# Without case files it runs the window suite's share listed below.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: webdriver.sh BUILD_DIR [CASE_FILE...]}" && pwd)"
shift
if [ -z "${MODELOOM_WINDOW_BUS:-}" ]; then
    MODELOOM_WINDOW_BUS=1 exec dbus-run-session -- bash "$0" "$build" "$@"
fi
[ -x /usr/bin/WebKitWebDriver ] || { echo "webdriver: WebKitWebDriver is missing (webkit2gtk-driver)" >&2; exit 1; }

work="$(mktemp -d /tmp/modeloom-webdriver-XXXXXX)"
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
exec 5>&-
export DISPLAY=":$(cat "$work/display")"
mkdir -m 700 -p "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=0:suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ubsan.supp"
export E2E_WEBKIT=1 E2E_PROGRAM="$build/modeloom" E2E_ARTIFACTS="${E2E_ARTIFACTS:-$here/build/window-artifacts/webdriver}"

cd "$here/tests/e2e"
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
    # The window suite's share: the window's own cases, and switching a mode by a click
    # on its row (apply, the countdown, the mode table).
    cases=(cases/boot.test.js cases/window.test.js cases/apply.test.js cases/countdown.test.js cases/modetable.test.js)
elif [ ${#cases[@]} -eq 1 ] && [ "${cases[0]}" = all ]; then
    # Every case file that fits the window (tests/window/README.md says why the others do not).
    cases=()
    for f in cases/*.test.js; do
        case "$f" in cases/bridge.test.js | cases/connection.test.js | cases/screenshots.test.js) ;; *) cases+=("$f") ;; esac
    done
fi
bash run.sh "${cases[@]}"
