#!/usr/bin/env bash
# A real wlroots compositor: the wlroots backend's tests (built by the ci preset)
# against private headless sway instances, which the tests start as a system user
# (sway refuses root) and end by PID. A sway left behind by a crashed test is ended
# here, found by the private folder on its command line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# Without sway only the tests against the tests' own compositors run.
filter="*"
required=1
if ! command -v sway >/dev/null 2>&1; then
  echo "61-wlroots: sway is not installed; the tests against sway are skipped"
  filter="-WlrootsSway.*"
  required=
fi
bin="$here/build/ci/tests/wlroots/modeloom_wlroots_tests"
if [ ! -x "$bin" ]; then
  cmake --build "$here/build/ci" -j "${MODELOOM_JOBS:-2}" --target modeloom_wlroots_tests
fi
# sway's user when the tests run as root.
if [ "$(id -u)" = 0 ] && ! getent passwd swaytest >/dev/null; then
  useradd -r -M -s /usr/sbin/nologin swaytest
fi

private="$(mktemp -d)"
cleanup() {
  for proc in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -q -- "$private/"; then
      kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$private"
}
trap cleanup EXIT
mkdir -p "$private/tmp" "$private/home" "$private/run"
# sway's user passes through to the folders the tests make for it (and lists nothing).
chmod 711 "$private" "$private/tmp"
chmod 700 "$private/run"

env -u DISPLAY -u WAYLAND_DISPLAY -u MODELOOM_MACHINE -u SWAYSOCK \
  TMPDIR="$private/tmp" HOME="$private/home" XDG_CONFIG_HOME="$private/home/.config" \
  XDG_RUNTIME_DIR="$private/run" ${required:+MODELOOM_WLROOTS_REQUIRED=1} \
  "$bin" --gtest_filter="$filter"
