# A headless Wine session for the Windows tests: a fresh prefix in a temporary
# folder, Xvfb on a display number it picks itself, the RandR helper holding
# extra modes and an EDID, and a persistent wineserver. Source this file, call
# ml_wine_start HELPER_BINARY, and ml_wine_stop (from a trap) to end exactly
# what ml_wine_start started.
#
# Exports WINEPREFIX, WINEARCH, WINEDEBUG, WINEDLLOVERRIDES, DISPLAY and
# ML_WINE_DIR (the temporary folder, also holding edid.bin and the logs).

ml_wine_xvfb_pid=""
ml_wine_helper_pid=""
ml_wine_server_started=""

ml_wine_start() {
    local helper="$1"
    ML_WINE_DIR="$(mktemp -d "${TMPDIR:-/tmp}/modeloom-wine.XXXXXX")"
    export ML_WINE_DIR
    export WINEPREFIX="$ML_WINE_DIR/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset WINESERVER || true

    # Xvfb at the largest size any test asks for; it writes its display number.
    Xvfb -displayfd 5 -screen 0 3840x2160x24 -nolisten tcp -noreset 5>"$ML_WINE_DIR/display" \
        >"$ML_WINE_DIR/xvfb.log" 2>&1 </dev/null &
    ml_wine_xvfb_pid=$!
    local tries=0
    while ! grep -q '[0-9]' "$ML_WINE_DIR/display" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 300 ] || ! kill -0 "$ml_wine_xvfb_pid" 2>/dev/null; then
            echo "wine session: Xvfb did not start" >&2
            cat "$ML_WINE_DIR/xvfb.log" >&2 || true
            return 1
        fi
        sleep 0.1
    done
    export DISPLAY=":$(tr -d '[:space:]' <"$ML_WINE_DIR/display")"

    # The modes and the EDID, held while the tests run.
    "$helper" --edid "$ML_WINE_DIR/edid.bin" 1920x1080@60 1920x1080@144 2560x1440@60 2560x1440@144 \
        >"$ML_WINE_DIR/helper.log" 2>&1 </dev/null &
    ml_wine_helper_pid=$!
    tries=0
    while ! grep -q '^ready' "$ML_WINE_DIR/helper.log" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 300 ] || ! kill -0 "$ml_wine_helper_pid" 2>/dev/null; then
            echo "wine session: the RandR helper did not start" >&2
            cat "$ML_WINE_DIR/helper.log" >&2 || true
            return 1
        fi
        sleep 0.1
    done

    # The prefix. Wine's background services inherit the streams of this first
    # call, so they go to a file, never into a pipe.
    ml_wine_server_started=1
    wineboot --init </dev/null >"$ML_WINE_DIR/wineboot.log" 2>&1
    wineserver -w
    # A server that stays up: every later start takes a fraction of a second.
    wineserver -p
}

ml_wine_stop() {
    if [ -n "$ml_wine_server_started" ] && [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k >/dev/null 2>&1 || true
        ml_wine_server_started=""
    fi
    if [ -n "$ml_wine_helper_pid" ]; then
        kill "$ml_wine_helper_pid" 2>/dev/null || true
        wait "$ml_wine_helper_pid" 2>/dev/null || true
        ml_wine_helper_pid=""
    fi
    if [ -n "$ml_wine_xvfb_pid" ]; then
        kill "$ml_wine_xvfb_pid" 2>/dev/null || true
        wait "$ml_wine_xvfb_pid" 2>/dev/null || true
        ml_wine_xvfb_pid=""
    fi
    if [ -n "${ML_WINE_DIR:-}" ] && [ -d "$ML_WINE_DIR" ]; then
        rm -rf "$ML_WINE_DIR"
    fi
}
