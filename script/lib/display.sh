# Sourced by the scripts that need an X display of their own.

# Starts a private Xvfb with openbox on it and exports DISPLAY. Sets display_pids, which the
# caller kills when done.
start_private_display() {
    local ready number
    exec {ready}<> <(:)
    Xvfb -displayfd "$ready" -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
    display_pids=$!
    read -r -u "$ready" number
    exec {ready}<&-
    export DISPLAY=:$number
    openbox --sm-disable >/dev/null 2>&1 &
    display_pids="$display_pids $!"
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
        sleep 0.05
    done
}
