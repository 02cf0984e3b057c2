#!/usr/bin/env bash
# GNOME displays: the GNOME backend's tests (built by the ci preset) against a
# headless mutter with two virtual monitors on a private session bus, which the
# tests start and end by PID. A compositor or bus left behind by a crashed test is
# ended here, found by the private folder on its command line or in its environment.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if ! command -v mutter >/dev/null; then
  echo "62-gnome: mutter is not installed; the GNOME display tests are skipped (Debian: mutter)"
  exit 0
fi
bin="$here/build/ci/tests/gnome/modeloom_gnome_tests"
if [ ! -x "$bin" ]; then
  cmake --build "$here/build/ci" -j "${MODELOOM_JOBS:-2}" --target modeloom_gnome_tests
fi

private="$(mktemp -d)"
cleanup() {
  for proc in /proc/[0-9]*; do
    if { tr '\0' ' ' <"$proc/cmdline"; tr '\0' ' ' <"$proc/environ"; } 2>/dev/null | grep -q -- "$private/"; then
      [ "${proc#/proc/}" = "$$" ] || kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$private"
}
trap cleanup EXIT
mkdir -p "$private/tmp" "$private/home" "$private/run"
chmod 700 "$private/run"

env -u DISPLAY -u WAYLAND_DISPLAY -u MODELOOM_MACHINE -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP \
  TMPDIR="$private/tmp" HOME="$private/home" XDG_CONFIG_HOME="$private/home/.config" \
  XDG_RUNTIME_DIR="$private/run" GSETTINGS_BACKEND=memory MODELOOM_GNOME_REQUIRED=1 \
  "$bin"
