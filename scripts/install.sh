#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent; run as root
# (or with sudo available). Waits for another apt/dpkg run to release its lock.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost1.81-dev libstb-dev
  python3 unicode-data edid-decode xxd ccache chromium
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 xvfb libx11-dev libxrandr-dev curl
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  nsis
  sway libwayland-dev util-linux
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver xdotool imagemagick mutter dbus-x11 x11-utils
  libglib2.0-dev dbus
)
# Extra groups are added by later stages of the project through MODELOOM_EXTRA_PACKAGES.
if [ -n "${MODELOOM_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$MODELOOM_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

# The WebView2 SDK for the Windows build's native window, from NuGet through the
# machine's .NET SDK (only this one package). Without dotnet the Windows build goes
# on without the native window and says so when it is configured.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if command -v dotnet >/dev/null 2>&1; then
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$root/platform/win32/webview2/webview2-sdk.csproj" \
    --packages "$root/build/nuget" -p:MSBuildProjectExtensionsPath="$root/build/nuget/obj/" --verbosity quiet ||
    echo "install: the WebView2 SDK could not be restored; the Windows build goes on without the native window" >&2
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

wait_for_lock() {
  local tries=0
  command -v fuser >/dev/null 2>&1 || return 0  # apt's own lock timeout still applies
  while fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -gt 300 ] && { echo "install: package lock still held after 10 minutes" >&2; exit 1; }
    sleep 2
  done
}

export DEBIAN_FRONTEND=noninteractive
wait_for_lock
"${sudo_cmd[@]}" apt-get update -o DPkg::Lock::Timeout=600
wait_for_lock
"${sudo_cmd[@]}" apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
