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

stamp "the executables import only the system's DLLs"
# WebView2Loader.dll is loaded at run time from the program's folder, never imported.
for exe in modeloom modeloomctl; do
    while read -r dll; do
        case "${dll,,}" in
        kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | comdlg32.dll | \
            ws2_32.dll | mswsock.dll | msvcrt.dll | dwmapi.dll | shlwapi.dll | version.dll) ;;
        *) echo "$exe.exe imports $dll, which is not one of the system's DLLs" >&2; exit 1 ;;
        esac
    done < <(x86_64-w64-mingw32-objdump -p "build/windows/$exe.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
webview=0
[ -f build/windows/WebView2Loader.dll ] && webview=1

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

# Wine has no WebView2 runtime: the program says so once and serves its pages to the browser.
stamp "modeloom.exe without the WebView2 runtime: its browser shell"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
MODELOOM_PORT="$port" MODELOOM_OPEN_BROWSER=0 wine build/windows/modeloom.exe --hidden \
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
if [ "$webview" = 1 ]; then
    said="$(grep -c "the WebView2 runtime is not installed. Install the WebView2 runtime from https://developer.microsoft.com/microsoft-edge/webview2/" "$ML_WINE_DIR/modeloom.err" || true)"
    if [ "$said" != 1 ]; then
        echo "modeloom.exe did not say once that the WebView2 runtime is missing (said $said times)" >&2
        cat "$ML_WINE_DIR/modeloom.err" >&2
        exit 1
    fi
fi
curl -fsS --max-time 5 "http://127.0.0.1:$port/bridge.js" -o "$ML_WINE_DIR/bridge.js"
[ -s "$ML_WINE_DIR/bridge.js" ] || { echo "modeloom.exe served an empty /bridge.js" >&2; exit 1; }
curl -fsS --max-time 5 "http://127.0.0.1:$port/" -o "$ML_WINE_DIR/index.html"
grep -qi "<html" "$ML_WINE_DIR/index.html" || { echo "modeloom.exe served no page at /" >&2; exit 1; }
# The displays page in Chromium, when the page tests' tools are there (tests/suites.d/20-pages.sh).
if command -v node >/dev/null && [ -f tests/e2e/node_modules/playwright-core/package.json ] && [ -x /usr/bin/chromium ]; then
    if [ "$webview" = 1 ]; then
        node tests/win32/pages_check.js "$url" "Install the WebView2 runtime from https://developer.microsoft.com/microsoft-edge/webview2/"
    else
        node tests/win32/pages_check.js "$url"
    fi
else
    echo "(displays page in Chromium skipped: playwright-core or Chromium missing)"
fi
kill "$modeloom_pid" 2>/dev/null || true
wait "$modeloom_pid" 2>/dev/null || true
modeloom_pid=""

stamp "installer: silent install, the installed modeloomctl.exe, silent uninstall"
version="$(sed -n 's/^project(Modeloom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
setup="build/windows/packages/Modeloom-$version-setup.exe"
[ -f "$setup" ] || { echo "$setup was not built" >&2; exit 1; }
for kind in setup.exe portable.zip; do
    [ -f "build/windows/packages/Modeloom-$version-$kind" ] || { echo "Modeloom-$version-$kind was not built" >&2; exit 1; }
done
files=(modeloom.exe modeloomctl.exe)
[ "$webview" = 1 ] && files+=(WebView2Loader.dll)
listed="$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' \
    "build/windows/packages/Modeloom-$version-portable.zip")"
[ "$listed" = "$(printf '%s\n' "${files[@]}" | sort | xargs)" ] || { echo "the portable zip holds: $listed" >&2; exit 1; }

program="$WINEPREFIX/drive_c/Program Files/Modeloom"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Modeloom.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Modeloom'
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
wine "$setup" /S >"$ML_WINE_DIR/setup.log" 2>&1 </dev/null
for f in "${files[@]}" uninstall.exe; do
    [ -f "$program/$f" ] || { echo "the installer did not put $f in place" >&2; exit 1; }
done
[ -f "$shortcut" ] || { echo "the installer made no Start-menu shortcut" >&2; exit 1; }
wine reg query "$key" >"$ML_WINE_DIR/uninstall-key.txt" 2>&1 </dev/null ||
    { echo "the installer registered no uninstaller" >&2; exit 1; }
tr -d '\r' <"$ML_WINE_DIR/uninstall-key.txt" >"$ML_WINE_DIR/uninstall-key.lf"
for expected in "DisplayName REG_SZ Modeloom" "DisplayVersion REG_SZ $version" "Publisher REG_SZ Modeloom" \
    'DisplayIcon REG_SZ C:\Program Files\Modeloom\modeloom.exe,0' \
    'UninstallString REG_SZ "C:\Program Files\Modeloom\uninstall.exe"' \
    'QuietUninstallString REG_SZ "C:\Program Files\Modeloom\uninstall.exe" /S' "EstimatedSize REG_DWORD 0x"; do
    grep -qF -- "$expected" <(sed 's/[[:space:]]\{1,\}/ /g; s/^ //' "$ML_WINE_DIR/uninstall-key.lf") ||
        { echo "the Uninstall key lacks: $expected" >&2; cat "$ML_WINE_DIR/uninstall-key.txt" >&2; exit 1; }
done
wine "C:\\Program Files\\Modeloom\\modeloomctl.exe" call get_state '{}' >"$ML_WINE_DIR/ctl.out" 2>"$ML_WINE_DIR/ctl.err" </dev/null ||
    { echo "the installed modeloomctl.exe failed" >&2; cat "$ML_WINE_DIR/ctl.err" >&2; exit 1; }
grep -q "\"appVersion\": \"$version\"" "$ML_WINE_DIR/ctl.out" ||
    { echo "the installed modeloomctl.exe did not answer get_state" >&2; head -c 2000 "$ML_WINE_DIR/ctl.out" >&2; exit 1; }
config="$(find "$WINEPREFIX/drive_c/users" -path '*AppData/Roaming/dev.modeloom.app/config.json' | head -n 1)"
[ -n "$config" ] || { echo "modeloomctl.exe left no configuration" >&2; exit 1; }
wine reg add "$runkey" /v Modeloom /d '"C:\Program Files\Modeloom\modeloom.exe" --hidden' /f >/dev/null 2>&1 </dev/null
wine "C:\\Program Files\\Modeloom\\uninstall.exe" /S >"$ML_WINE_DIR/uninstall.log" 2>&1 </dev/null
# The uninstaller runs on from a copy of itself: its work is awaited.
for _ in $(seq 1 300); do
    [ -e "$program" ] || break
    sleep 0.1
done
[ ! -e "$program" ] || { echo "the silent uninstall left $program" >&2; ls -la "$program" >&2; exit 1; }
[ ! -e "$shortcut" ] || { echo "the silent uninstall left the Start-menu shortcut" >&2; exit 1; }
if wine reg query "$key" >/dev/null 2>&1 </dev/null; then echo "the silent uninstall left the Uninstall key" >&2; exit 1; fi
if wine reg query "$runkey" /v Modeloom >/dev/null 2>&1 </dev/null; then
    echo "the silent uninstall left the start-at-sign-in value" >&2
    exit 1
fi
[ -f "$config" ] || { echo "the silent uninstall removed the user's configuration" >&2; exit 1; }
stamp "done"
