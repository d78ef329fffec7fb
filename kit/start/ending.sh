# The kit's unit that ends the launcher, which never ends by itself, once it has passed on all
# that the script wrote. Functions alone: sourcing it does nothing else. end_launcher reads
# launcher_out and launcher_err, the streams that the launcher reads, parent_started, the start
# time of the launcher, and app_folder.
# shellcheck shell=bash

# Sets REPLY to the start time of process $1, in clock ticks since boot. With its pid it names
# one process, which a pid alone does not: once a process has ended, its pid is given to another.
start_time() {
    local stat fields IFS=' '
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    # The time is the 22nd field; the 2nd, the program's name in parentheses, may hold anything.
    # Split on purpose: past the name, numbers and one letter. (A here-string would need a
    # temporary file before bash 5.1, which a full disk refuses.)
    # shellcheck disable=SC2206
    fields=(${stat##*) })
    REPLY=${fields[19]}
}

# True if $1 is a program of the launcher's: a regular file, which never blocks, that is a
# program and holds the launcher's line.
is_launcher_program() {
    # The line that the launcher prints for the end marker, which its program holds.
    local magic launcher_line="Pip install completed. Closing loading window..."
    [ -f "$1" ] && LC_ALL=C read -r -n 4 magic <"$1" 2>/dev/null && [ "$magic" = $'\x7fELF' ] &&
        LC_ALL=C grep -qaF -- "$launcher_line" "$1"
}

# True if this script's parent is the launcher that started it, as it was then: the parent
# reads both of the output streams that this script was started with through pipes, and its
# program holds the launcher's line, whatever name the application gave it. The program is
# /proc/PID/exe, even once replaced on disk; where the dynamic loader or an emulator runs it,
# that names the loader, and the launcher is named on the loader's command line.
parent_is_launcher() {
    local pipes held word
    [ -n "$parent_started" ] && start_time "$PPID" && [ "$REPLY" = "$parent_started" ] &&
        [ -p "/dev/fd/$launcher_out" ] && [ -p "/dev/fd/$launcher_err" ] || return 1
    pipes=$(readlink "/proc/$$/fd/$launcher_out" "/proc/$$/fd/$launcher_err")
    held=$'\n'$(readlink "/proc/$PPID/fd/"* 2>/dev/null || true)$'\n'
    for word in $pipes; do
        [[ $held == *$'\n'"$word"$'\n'* ]] || return 1
    done
    is_launcher_program "/proc/$PPID/exe" && return 0
    while IFS= read -r -d '' word; do
        [[ $word == /* ]] || word=/proc/$PPID/cwd/$word
        is_launcher_program "$word" && return 0
    done <"/proc/$PPID/cmdline"
    return 1
}

# Closes every descriptor above 2 but those named.
close_descriptors_but() {
    local fd
    for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        [[ " $* " == *" $fd "* ]] || ((fd <= 2)) || exec {fd}>&-
    done
}

# Ends the launcher once it has passed on everything that this script, and every program that
# it started, wrote: the launcher reaps the script only after that. A watcher of its own holds
# none of the pipes' write ends, which would keep them open. kit/ending.py waits, at no cost,
# until the last write end has closed, or until the launcher has gone, when it lets go of the
# pipes, so that a program still writing to them is told so, as without the kit; without Python,
# which only a failure before any install meets, it does not wait so. Then the watcher waits for
# the launcher to reap the script, which follows at once, and ends it.
end_launcher() {
    local script_started
    if [ ! -e /proc/self/stat ]; then
        end_launcher_without_proc
        return 0
    fi
    parent_is_launcher && start_time $$ || return 0
    script_started=$REPLY
    (
        exec {out}<"/proc/self/fd/$launcher_out" {err}<"/proc/self/fd/$launcher_err" \
            {nap}<> <(:) </dev/null >/dev/null 2>&1
        close_descriptors_but "$out" "$err" "$nap"
        if command -v python3 >/dev/null; then
            python3 -I -S "$app_folder/kit/start/ending.py" "$PPID" "$parent_started" 3<&"$out" \
                4<&"$err" {out}<&- {err}<&- {nap}<&- || [ $? -ne 3 ] || exit 0
        fi
        exec {out}<&- {err}<&-
        while start_time $$ && [ "$REPLY" = "$script_started" ]; do
            read -r -t 0.01 -u "$nap" || true
        done
        start_time "$PPID" && [ "$REPLY" = "$parent_started" ] && kill "$PPID"
    ) &
}

# Without /proc, as in a chroot that mounted none, only kit/ending.py can tell the launcher, by
# the pipes that it makes, and end it safely, by pidfds; without Python, nothing ends it.
end_launcher_without_proc() {
    command -v python3 >/dev/null || return 0
    (exec python3 -I -S "$app_folder/kit/start/ending.py" --without-proc "$PPID" $$ \
        3>&"$launcher_out" 4>&"$launcher_err" </dev/null >/dev/null 2>&1) &
}
