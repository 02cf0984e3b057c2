#!/usr/bin/env bash
# Real X displays: the X backend's tests (built by the ci preset) against private
# Xorg servers with the dummy driver, which the tests start with -displayfd and end
# by PID. A server left behind by a crashed test is ended here, found by the private
# folder on its command line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$here/build/ci/tests/x11/modeloom_x11_tests"
if [ ! -x "$bin" ]; then
  cmake --build "$here/build/ci" -j "${MODELOOM_JOBS:-2}" --target modeloom_x11_tests
fi

private="$(mktemp -d)"
cleanup() {
  for proc in /proc/[0-9]*; do
    if tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | grep -q -- "$private/"; then
      kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$private"
}
trap cleanup EXIT
mkdir -p "$private/tmp" "$private/home" "$private/run"
chmod 700 "$private/run"

# libX11 keeps a few buffers of its own for the life of the process (locale and
# connection set-up): not the program's leaks.
export LSAN_OPTIONS="suppressions=$here/tests/x11/lsan.supp:print_suppressions=0"
env -u DISPLAY -u WAYLAND_DISPLAY -u MODELOOM_MACHINE \
  TMPDIR="$private/tmp" HOME="$private/home" XDG_CONFIG_HOME="$private/home/.config" \
  XDG_RUNTIME_DIR="$private/run" MODELOOM_X11_REQUIRED=1 \
  "$bin"
