#!/usr/bin/env bash
# The program's own window under a real X server: Xvfb with a window manager
# (mutter) in a private session bus, a tray host of the test's own (window_tool
# owns org.kde.StatusNotifierWatcher), the program on the demo machine with a
# private home. Run through tests/suites.d/60-window.sh, or by hand:
#
#   tests/window/window_test.sh BUILD_DIR [ARTIFACT_DIR]
#
# Screenshots of every page in both languages go to ARTIFACT_DIR (default
# build/window-artifacts). Everything started here is ended by the trap.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: window_test.sh BUILD_DIR [ARTIFACT_DIR]}" && pwd)"
artifacts="${2:-$here/build/window-artifacts}"

# A session bus of its own: the tray talks over it.
if [ -z "${MODELOOM_WINDOW_BUS:-}" ]; then
    MODELOOM_WINDOW_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

program="$build/modeloom"
ctl="$build/modeloomctl"
tool="$build/tests/window/window_tool"
import=/usr/bin/import  # Debian's ImageMagick, whatever else is on PATH
for f in "$program" "$ctl" "$tool" "$import"; do
    [ -x "$f" ] || { echo "window tests: $f is missing" >&2; exit 1; }
done
mkdir -p "$artifacts"

work="$(mktemp -d /tmp/modeloom-window-XXXXXX)"
pids=()
program_pid=""
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[$i]}" 2>/dev/null || true
        wait "${pids[$i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The X server (its display picked by the server itself), then the window manager.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
exec 5>&-
export DISPLAY=":$(cat "$work/display")"
mkdir -m 700 -p "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" GSETTINGS_BACKEND=memory
export XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
# The pages run on the built-in demo machine, not on the test server's own displays.
export MODELOOM_MACHINE=demo
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=0:suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ubsan.supp"
mkdir -p "$HOME"
mutter --x11 --replace --sm-disable >"$work/wm.log" 2>&1 &
pids+=($!)
"$tool" watcher "$work/item" >"$work/watcher.log" 2>&1 &
pids+=($!)

failures=0
passed=0
start=$SECONDS
ok() { passed=$((passed + 1)); printf '[window %3ds] ok   %s\n' $((SECONDS - start)) "$*"; }
bad() { failures=$((failures + 1)); printf '[window %3ds] FAIL %s\n' $((SECONDS - start)) "$*"; }
# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
    local limit=$1
    shift
    local until=$((SECONDS + limit))
    while ! "$@" 2>/dev/null; do
        [ $SECONDS -ge $until ] && return 1
        sleep 0.1
    done
}

main_window() {
    local w
    for w in $(xdotool search --name '^Modeloom$' 2>/dev/null); do
        if xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q '"main"'; then
            echo "$w"
            return 0
        fi
    done
    return 1
}
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
unmapped() { ! viewable "$1"; }
wm_state_is() { xprop -id "$1" WM_STATE | grep -q "window state: $2"; }
maximized() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }
not_maximized() { ! maximized "$1"; }
geometry() { xdotool getwindowgeometry --shell "$1"; }
booted() { grep -q 'Modeloom: configuration' "$work/program.err"; }
tray_ready() { [ -s "$work/item" ] && "$tool" menu "$work/item" >/dev/null; }
running() { kill -0 "$program_pid" 2>/dev/null; }
ended() { ! running; }

# Starts the program (arguments passed on) and waits for its set-up and its tray icon.
start_program() {
    rm -f "$work/item"
    "$program" "$@" >"$work/program.out" 2>"$work/program.err" &
    program_pid=$!
    wait_for 30 booted || { cat "$work/program.err" >&2; return 1; }
    wait_for 15 tray_ready || { echo "no tray icon" >&2; return 1; }
}
stop_program() {
    if [ -n "$program_pid" ]; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
        program_pid=""
    fi
}
# A click at a point of the window (its own coordinates).
click_at() {
    xdotool mousemove --window "$1" "$2" "$3" sleep 0.1 click 1
}
# The title bar's buttons, 46 pixels each from the right edge.
click_button() {
    local w=$1 which=$2 WIDTH
    eval "$(geometry "$w" | grep WIDTH)"
    case "$which" in
        close) click_at "$w" $((WIDTH - 23)) 23 ;;
        maximize) click_at "$w" $((WIDTH - 69)) 23 ;;
        minimize) click_at "$w" $((WIDTH - 115)) 23 ;;
    esac
}
# click_until BUTTON CHECK...: clicks a title-bar button until the check holds (a page
# still laying itself out at a new size may not have its button under the pointer yet).
click_until() {
    local button=$1 attempt
    shift
    for attempt in 1 2 3; do
        click_button "$w" "$button"
        wait_for 6 "$@" && return 0
    done
    return 1
}
call() { "$ctl" call "$@"; }
settings_with() {
    # The stored settings with the changes given as a Python expression on `s`.
    call get_state | python3 -c "import json,sys; s=json.load(sys.stdin)['config']['settings']; $1; print(json.dumps({'settings': s}))"
}
page_ready() { [ "$(call get_state | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["displays"]))')" -gt 0 ]; }

# ---------------------------------------------------------------- the window itself
start_program
w="$(main_window)" || { bad "no window named Modeloom with the role main"; exit 1; }
if wait_for 10 viewable "$w"; then ok "the window is shown at start"; else bad "the window is not shown"; fi
eval "$(geometry "$w")"
if [ "$WIDTH" = 1120 ] && [ "$HEIGHT" = 760 ]; then ok "the window is 1120×760"; else bad "the window is ${WIDTH}×${HEIGHT}"; fi
if [ "$X" = 400 ] && [ "$Y" = 160 ]; then ok "the window is centred"; else bad "the window is at $X,$Y"; fi
if xprop -id "$w" _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0,'; then
    ok "the window asks for no system frame"
else
    bad "the window's frame hints: $(xprop -id "$w" _MOTIF_WM_HINTS)"
fi
extents="$(xprop -id "$w" _NET_FRAME_EXTENTS)"
if [[ "$extents" == *"not found"* || "$extents" == *"= 0, 0, 0, 0" ]]; then
    ok "the window manager draws no frame"
else
    bad "frame extents: $extents"
fi
if grep -q 'GTK window on X11' "$work/program.err"; then ok "the first line names the desktop services"; else bad "$(head -1 "$work/program.err")"; fi
if grep -q 'Modeloom: open' "$work/program.out"; then bad "the window printed a browser address"; else ok "no network address is printed"; fi

# ---------------------------------------------------------------- screenshots of every page
sleep 1.5  # the boot screen fades
shot() {
    "$import" -window root "$artifacts/$1.png"
    echo "$artifacts/$1.png"
}
# pages LANG: a screenshot of each page (the sidebar's items, one under the other).
pages() {
    local y=109 page
    for page in displays bindings settings; do
        click_at "$w" 100 $y
        sleep 0.8
        "$import" -window root "$artifacts/window-$page-$1.png"
        y=$((y + 46))
    done
    click_at "$w" 100 109
}
pages en
ok "screenshots in English"

# ---------------------------------------------------------------- minimise, maximise, restore
click_button "$w" minimize
if wait_for 5 wm_state_is "$w" Iconic; then ok "the minimise button minimises"; else bad "minimise: $(xprop -id "$w" WM_STATE | tr '\n' ' ')"; fi
"$tool" click "$work/item" "Open Modeloom"
if wait_for 5 wm_state_is "$w" Normal; then ok "the tray's Open Modeloom brings a minimised window back"; else bad "not restored"; fi
if click_until maximize maximized "$w"; then ok "the maximise button maximises"; else bad "maximise: $(xprop -id "$w" _NET_WM_STATE)"; fi
eval "$(geometry "$w")"
if [ "$WIDTH" = 1920 ]; then ok "a maximised window fills the screen"; else bad "maximised width $WIDTH"; fi
sleep 1
if click_until maximize not_maximized "$w"; then ok "the maximise button restores"; else bad "still maximised"; fi
sleep 1

# ---------------------------------------------------------------- dragging the title bar
eval "$(geometry "$w")"
x0=$X
y0=$Y
xdotool mousemove --window "$w" 600 20 sleep 0.2 mousedown 1 sleep 0.2 mousemove_relative -- 40 30 sleep 0.2 \
    mousemove_relative -- 60 50 sleep 0.3 mouseup 1
sleep 0.5
eval "$(geometry "$w")"
if [ "$X" -ne "$x0" ] && [ "$Y" -ne "$y0" ]; then
    ok "dragging the title bar moves the window ($x0,$y0 → $X,$Y)"
else
    bad "the window stayed at $X,$Y"
fi

# ---------------------------------------------------------------- close with minimizeToTray on, then off
call save_settings "$(settings_with "s['minimizeToTray']=True")" >/dev/null
click_button "$w" close
if wait_for 5 unmapped "$w"; then ok "close with minimizeToTray on hides the window"; else bad "close did not hide"; fi
sleep 0.5
if running; then ok "the program keeps running in the tray"; else bad "the program ended"; fi
"$tool" click "$work/item" "Open Modeloom"
if wait_for 5 viewable "$w"; then ok "the tray's Open Modeloom shows the hidden window"; else bad "not shown again"; fi
sleep 0.5
# The next start shows the pages in Russian.
call save_settings "$(settings_with "s['minimizeToTray']=False; s['language']='ru'")" >/dev/null
click_button "$w" close
if wait_for 10 ended; then
    status=0
    wait "$program_pid" || status=$?
    program_pid=""
    if [ "$status" = 0 ]; then ok "close with minimizeToTray off ends the program (status 0)"; else bad "ended with $status"; fi
else
    bad "close with minimizeToTray off left the program running"
fi
stop_program

# ---------------------------------------------------------------- --hidden
start_program --hidden
sleep 1
w="$(main_window)" || true
if [ -z "$w" ] || unmapped "$w"; then ok "--hidden shows no window"; else bad "--hidden showed the window"; fi
"$tool" menu "$work/item" >"$work/menu.txt"
if grep -q 'Status	Active' "$work/menu.txt" && grep -q 'IconName	modeloom' "$work/menu.txt" &&
    grep -q 'Открыть Modeloom' "$work/menu.txt" && grep -q 'Выход' "$work/menu.txt"; then
    ok "the tray icon is there with its menu"
else
    bad "tray: $(cat "$work/menu.txt")"
fi
"$tool" click "$work/item" "Открыть Modeloom"
w="$(main_window)" || true
if [ -n "$w" ] && wait_for 5 viewable "$w"; then ok "the tray's Open Modeloom shows a window started hidden"; else bad "the window stayed hidden"; fi
if grep -q 'Открыть Modeloom' "$work/menu.txt"; then ok "the tray menu speaks the configured language"; else bad "tray menu: $(cat "$work/menu.txt")"; fi
sleep 1.5
pages ru
ok "screenshots in Russian: $(cd "$artifacts" && ls window-*.png | tr '\n' ' ')"
call save_settings "$(settings_with "s['language']='en'")" >/dev/null

# ---------------------------------------------------------------- hotkeys
state="$(call get_state)"
display_id="$(python3 -c "import json,sys; d=json.loads(sys.argv[1])['displays']; print([x for x in d if x['isPrimary']][0]['id'])" "$state")"
profile="$(call create_profile "{\"name\":\"Hotkey\",\"displayId\":$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$display_id"),\"width\":1920,\"height\":1080,\"refresh\":60}" |
    python3 -c "import json,sys; print([p for p in json.load(sys.stdin)['profiles'] if p['name']=='Hotkey'][0]['id'])")"
profile2="$(call create_profile "{\"name\":\"NumLock\",\"displayId\":$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$display_id"),\"width\":2560,\"height\":1440,\"refresh\":60}" |
    python3 -c "import json,sys; print([p for p in json.load(sys.stdin)['profiles'] if p['name']=='NumLock'][0]['id'])")"
"$tool" grab F6 5 >"$work/grab.log" 2>&1 &  # Ctrl+Shift (ControlMask|ShiftMask) as another program
pids+=($!)
wait_for 5 grep -q grabbed "$work/grab.log"
answer="$(call save_settings "$(settings_with "s['hotkeys']=[{'id':'k1','shortcut':'Ctrl+Shift+F5','profileId':'$profile','enabled':True},{'id':'k2','shortcut':'Ctrl+Shift+F6','profileId':'$profile','enabled':True},{'id':'k3','shortcut':'Ctrl+Shift+F7','profileId':'$profile2','enabled':True}]")")"
errors="$(python3 -c "import json,sys; print('|'.join(json.loads(sys.argv[1])['hotkeyErrors']))" "$answer")"
if [ "$errors" = "Ctrl+Shift+F6: could not be registered (the key combination is already taken by another program)" ]; then
    ok "a key another program holds is a registration failure: $errors"
else
    bad "hotkey errors: $errors"
fi
current_mode() {
    call refresh_displays | python3 -c "import json,sys; d=[x for x in json.load(sys.stdin) if x['id']==sys.argv[1]][0]; print('%dx%d@%d' % (d['width'], d['height'], d['refresh']))" "$display_id"
}
is_mode() { [ "$(current_mode)" = "$1" ]; }
before="$(current_mode)"
xdotool key ctrl+shift+F5
if wait_for 5 is_mode 1920x1080@60; then
    ok "Ctrl+Shift+F5 (sent with xdotool) reaches the handler: $before → $(current_mode)"
else
    bad "the hotkey changed nothing ($(current_mode))"
fi
# With Num Lock on, a combination still arrives (it is grabbed with every lock state).
xdotool key Num_Lock
xdotool key ctrl+shift+F7
if wait_for 5 is_mode 2560x1440@60; then
    ok "with Num Lock on, Ctrl+Shift+F7 reaches the handler too: $(current_mode)"
else
    bad "with Num Lock on the hotkey changed nothing ($(current_mode))"
fi
xdotool key Num_Lock

# ---------------------------------------------------------------- start at sign-in
entry="$XDG_CONFIG_HOME/autostart/dev.modeloom.app.desktop"
call save_settings "$(settings_with "s['startWithWindows']=True")" >/dev/null
if [ -f "$entry" ] && grep -q "^Exec=$program --hidden\$" "$entry"; then
    ok "save_settings writes the autostart entry (Exec=… --hidden)"
else
    bad "autostart entry: $(cat "$entry" 2>&1)"
fi
call save_settings "$(settings_with "s['startWithWindows']=False")" >/dev/null
if [ ! -e "$entry" ]; then ok "save_settings removes the autostart entry"; else bad "the autostart entry is still there"; fi

# ---------------------------------------------------------------- the tray's Exit
"$tool" click "$work/item" "Exit"
if wait_for 10 ended; then ok "the tray's Exit ends the program"; else bad "Exit left the program running"; fi
stop_program

echo "window tests: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
