# Sourced by script/test: finds the processes of the kinds that tests start and that outlive them.

# One line, "PID COMMAND", for each running process of a kind that the tests, the demo or the
# benchmark start, or that runs in a test's folder after the folder was removed.
test_processes() {
    local proc args cwd
    for proc in /proc/[0-9]*; do
        args=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
        cwd=$(readlink "$proc/cwd" 2>/dev/null) || cwd=
        case "$args" in
            "bash ./run.sh"* | */launcher | */launcher\ * | *Xvfb\ * | openbox\ * | \
                dbus-daemon\ * | */dbus-daemon\ * | */at-spi* | sway\ * | zenity\ * | yad\ * | \
                mutter\ * | */kwin_wayland\ * | kwin_x11\ * | muffin\ * | xfwm4\ * | marco\ * | \
                i3\ * | */xfconfd* | */kglobalaccel* | */gtkplain*) ;;
            *) case "$cwd" in *-test-*" (deleted)") ;; *) continue ;; esac ;;
        esac
        echo "${proc#/proc/} ${args:0:100}"
    done
}

# Notes what of those kinds runs already, so that only what starts later counts.
note_running() {
    running_before=$(test_processes | cut -d' ' -f1)
}

# Fails, naming them, if processes of those kinds that started since note_running still run. A
# killed process may take a moment to be reaped, so it gets a few seconds.
check_leftovers() {
    local left tries
    for tries in 1 2 3 4 5 6 7 8 9 10; do
        left=$(test_processes | awk -v before="$running_before" '
            BEGIN { split(before, pids, "\n"); for (i in pids) old[pids[i]] }
            !($1 in old)')
        [ -z "$left" ] && return 0
        sleep 0.5
    done
    echo "Still running after the tests, started by them:" >&2
    echo "$left" >&2
    return 1
}
