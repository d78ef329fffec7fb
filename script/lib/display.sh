# Sourced by the scripts that need an X display of their own.

# Starts a private Xvfb and exports DISPLAY. Sets display_pids, which the caller kills when done.
# Fails if the server does not come up within 30 s. -noreset: by default the server resets when
# its last client leaves, and drops a client that connects meanwhile, such as the launcher that
# gtk-launch starts just before it ends itself.
start_private_x_server() {
    local ready number
    exec {ready}<> <(:)
    Xvfb -displayfd "$ready" -nolisten tcp -noreset -screen 0 1024x768x24 >/dev/null 2>&1 &
    display_pids=$!
    # The descriptor is open for writing here too, so a server that dies gives no end of file.
    read -t 30 -r -u "$ready" number ||
        { echo "Xvfb did not start within 30 s" >&2; kill "$display_pids"; return 1; }
    exec {ready}<&-
    export DISPLAY=:$number
}

# The same with openbox on it, as on a desktop. openbox names itself on the root window before it
# is done starting, and drops a map request that comes in between; so the display is ready once
# openbox manages a window of ours, made anew while it does not. Fails if that takes over 30 s.
start_private_display() {
    local deadline probe tries
    start_private_x_server
    openbox --sm-disable >/dev/null 2>&1 &
    display_pids="$display_pids $!"
    deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        xev -geometry 10x10 >/dev/null 2>&1 &
        probe=$!
        for ((tries = 0; tries < 20; tries++)); do
            if xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '0x'; then
                kill "$probe" 2>/dev/null || true
                wait "$probe" 2>/dev/null || true
                return 0
            fi
            sleep 0.05
        done
        kill "$probe" 2>/dev/null || true
        wait "$probe" 2>/dev/null || true
    done
    echo "openbox did not manage a window within 30 s" >&2
    kill $display_pids
    return 1
}
