#!/usr/bin/env bash
# The program's own window (GTK and WebKitGTK) under Xvfb with a window manager, in
# a session bus of its own: its size and frame, a screenshot of every page in both
# languages (build/window-artifacts), the title bar's buttons, dragging, the tray
# (read and clicked over D-Bus), "--hidden", hotkeys and start at sign-in. Then
# a share of the page cases driven through WebKitGTK's WebDriver (tests/window/webdriver.sh:
# the window's own cases and switching a mode from its row, about 80 s); every case file
# that fits the window runs with `tests/window/webdriver.sh build/ci all` (about 5 min).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MODELOOM_WINDOW_BUILD:-$here/build/ci}"
if [ ! -x "$build/tests/window/window_tool" ]; then
    echo "window suite: $build has no window build (GTK, WebKitGTK or AppIndicator missing)" >&2
    exit 1
fi
bash "$here/tests/window/window_test.sh" "$build" "$here/build/window-artifacts"
bash "$here/tests/window/webdriver.sh" "$build"
