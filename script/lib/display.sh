# Sourced by the scripts that need an X display of their own.

# Starts a private Xvfb and exports DISPLAY. Sets display_pids, which the caller kills when done.
# Fails if the server does not come up within 30 s.
start_private_x_server() {
    local ready number
    exec {ready}<> <(:)
    Xvfb -displayfd "$ready" -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
    display_pids=$!
    # The descriptor is open for writing here too, so a server that dies gives no end of file.
    read -t 30 -r -u "$ready" number ||
        { echo "Xvfb did not start within 30 s" >&2; kill "$display_pids"; return 1; }
    exec {ready}<&-
    export DISPLAY=:$number
}

# The same with openbox on it, as on a desktop. Fails if openbox does not take the display within
# 30 s.
start_private_display() {
    local deadline
    start_private_x_server
    openbox --sm-disable >/dev/null 2>&1 &
    display_pids="$display_pids $!"
    deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.05
    done
    echo "openbox did not take the display within 30 s" >&2
    kill $display_pids
    return 1
}
