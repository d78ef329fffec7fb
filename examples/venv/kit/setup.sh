# The setup kit's machinery, which run.sh sources before its settings and calls at its end as
# set_up_and_start. Copy this folder unchanged: a newer kit replaces it whole.
#
# It makes each user a virtual environment of their own for the application, in their home,
# installs the requirements into it with pip, starts the application from it, and then ends
# the launcher, which never ends by itself. If anything fails, the window still leaves, and the
# user is told what to try, on the console and on the desktop.
# shellcheck shell=bash
set -euo pipefail

# What to tell the user if the script ends now. Every step sets it before it runs, so that no
# failure goes untold; it is emptied only once the application has ended well.
failure="run.sh stopped at a fault in its settings. Send it to the application's makers."
# Set once the end marker is out, so that the window is told to leave once.
handed_over=""
# The line that the launcher prints for the end marker, which its program holds.
launcher_line="Pip install completed. Closing loading window..."

# Sets REPLY to the start time of process $1, in clock ticks since boot. With its pid it names
# one process, which a pid alone does not: once a process has ended, its pid is given to another.
start_time() {
    local stat fields
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    # The time is the 22nd field; the 2nd, the program's name in parentheses, may hold anything.
    # shellcheck disable=SC2206 # split on purpose: past the name, numbers and one letter
    fields=(${stat##*) })
    REPLY=${fields[19]}
}

# True if $1 is a program of the launcher's: a regular file, which never blocks, that is a
# program and holds the launcher's line.
is_launcher_program() {
    local magic
    [ -f "$1" ] && LC_ALL=C read -r -n 4 magic <"$1" 2>/dev/null && [ "$magic" = $'\x7fELF' ] &&
        LC_ALL=C grep -qaF -- "$launcher_line" "$1"
}

# True if this script's parent is the launcher that started it, as it was then: the parent
# reads both of this script's output streams through pipes, and its program holds the launcher's
# line, whatever name the application gave it. The program is /proc/PID/exe, even once replaced
# on disk; where the dynamic loader or an emulator runs it, that names the loader, and the
# launcher is named on the loader's command line.
parent_is_launcher() {
    local pipes held word
    [ -n "$parent_started" ] && start_time "$PPID" && [ "$REPLY" = "$parent_started" ] &&
        [ -p /dev/stdout ] && [ -p /dev/stderr ] || return 1
    pipes=$(readlink "/proc/$$/fd/1" "/proc/$$/fd/2")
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
# it started, wrote: the launcher reaps the script only after that. The script's two output
# pipes are locked, and a lock on a pipe lasts as long as anything still holds it open to write:
# a watcher of its own waits for both locks, then for the script to be reaped, and costs nothing
# meanwhile, however long a program that the application left holds the output. It keeps no
# other descriptor of the script's: a lock that it held would outlive the script.
end_launcher() {
    local script_started
    parent_is_launcher && flock --nonblock 1 && flock --nonblock 2 && start_time $$ || return 0
    script_started=$REPLY
    (
        exec {out}</proc/self/fd/1 {err}</proc/self/fd/2 {nap}<> <(:) </dev/null >/dev/null 2>&1
        close_descriptors_but "$out" "$err" "$nap"
        flock "$out"
        flock "$err"
        while start_time $$ && [ "$REPLY" = "$script_started" ]; do
            read -r -t 0.01 -u "$nap" || true
        done
        start_time "$PPID" && [ "$REPLY" = "$parent_started" ] && kill "$PPID"
    ) &
}

# Sets REPLY to $1 as GVariant text, which gdbus reads its arguments as.
gvariant_string() {
    local quote="'" text=${1//\\/\\\\}
    REPLY="'${text//$quote/\\$quote}'"
}

# Tells the user that setup failed and what to try: on standard output, and on the desktop
# where a notification service answers. gdbus comes with GLib, which every desktop has.
report_failure() {
    local name
    echo "$failure"
    gvariant_string "${app_name:-The application}"
    name=$REPLY
    gvariant_string "$failure"
    gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
        --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.Notify -- \
        "$name" 0 "'dialog-error'" "'Setup failed'" "$REPLY" "[]" "{}" -1 \
        >/dev/null 2>&1 || true
}

# On every way out, success or failure, and whatever step failed.
finish() {
    local status=$?
    if [ -n "$failure" ]; then
        # The window leaves on the end marker; without it, it would stay for ever.
        [ -n "$handed_over" ] || echo END_PIP_INSTALL
        report_failure
    fi
    end_launcher
    exit "$status"
}

# Each user's own, in the XDG base directories. The environment is data that the application
# needs (XDG_DATA_HOME): not a cache, which is cleared freely, as making it again may need a
# network. The logs are state (XDG_STATE_HOME). A variable that does not hold an absolute path
# is ignored, as XDG asks of every program.
base_dir() {
    if [[ $1 == /* ]]; then REPLY=$1; else REPLY=~/$2; fi
}

# Waits for the install lock: one start at a time checks and makes the environment. flock ends
# with 1 where another start holds it, until the time ran out, and with another status where it
# fails. A start that hangs, or a lock that a machine left on NFS when it crashed, stops the wait.
take_install_lock() {
    local taken=0
    failure="Setup cannot lock files in $data, so it cannot tell whether another start of the application is setting it up."
    flock --nonblock "$installing" || taken=$?
    if [ "$taken" -eq 1 ]; then
        echo "Waiting for another start of the application to finish setting it up"
        taken=0
        # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
        flock --timeout "$install_wait_limit" "$installing" || taken=$?
        [ "$taken" -ne 1 ] ||
            failure="Another start of the application is still setting it up, and this one has stopped waiting for it. Let that one finish, or end it, then start the application again."
    fi
    return "$taken"
}

# Sets env to the environment, found ready or made anew.
prepare_environment() {
    local console result
    failure="Setup needs Python 3, which this system lacks. Install the package python3, then start the application again."
    command -v python3 >/dev/null
    failure="Setup stopped at a fault of its own. Send $log to the application's makers."
    exec {console}>&1
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    result=$(python3 -I -S -B -u kit/environment.py "$data" "$log" "$requirements" \
        ${pip_source[@]+"${pip_source[@]}"} 3>&1 1>&"$console") || true
    exec {console}>&-
    case $result in
        "ready "*) env=${result#ready } ;;
        "failed "*) failure=${result#failed } && return 1 ;;
        *) return 1 ;;
    esac
}

# Starts the application, with its error stream in a log of this start's own: a user who has
# no console finds it there, and a second start keeps the first one's.
start_application() {
    local status=0 logs
    printf -v app_log '%s/app-%(%Y%m%d-%H%M%S)T-%s.log' "$state" -1 $$
    logs=("$state"/app-*.log)
    ((${#logs[@]} < 10)) || rm -f -- "${logs[@]:0:${#logs[@]}-9}"
    failure="The application stopped with an error. Start it again: that start first checks that the environment in $env is whole, and makes it anew if it is not. If it stops again, what went wrong is in $app_log."
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    if [ "$hand_over" = kit ]; then
        echo END_PIP_INSTALL
        handed_over=yes
    fi
    # It gets no lock, which a program that it left would hold for ever, but a variable that
    # names its environment: no start removes one that a process named by it runs from.
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    LAUNCHER_KIT_ENVIRONMENT=$env "$env/bin/python" "${application[@]}" {using}>&- \
        2>"$app_log" || status=$?
    if [ "$status" -ne 0 ]; then
        : >"$env/app-failed"
        return "$status"
    fi
    rm -f "$env/app-failed"
    [ -s "$app_log" ] || rm -f "$app_log"
}

set_up_and_start() {
    failure="run.sh sets hand_over to '$hand_over', where it takes kit or application. Send it to the application's makers."
    [[ $hand_over == kit || $hand_over == application ]]
    base_dir "${XDG_DATA_HOME:-}" .local/share
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    data=$REPLY/$app_id
    base_dir "${XDG_STATE_HOME:-}" .local/state
    state=$REPLY/$app_id
    # What the install wrote, for a user who started the application from a menu and saw none.
    log=$state/install.log
    failure="Setup cannot write in $data or in $state, the folders in your home where the application keeps what it sets up for you."
    [[ -d $data && -d $state ]] || { mkdir -p "$data" && mkdir -p "$state"; }
    [[ -w $data && -w $state ]]
    # flock, from util-linux, which every Linux system has: its locks are held on open
    # descriptors, so they go with the start holding them however it ends. While the application
    # runs, its start holds its environment's lock shared, so that no start removes it then.
    # Opened for reading and writing, as NFS needs for both kinds of lock.
    exec {installing}<>"$data/install.lock"
    take_install_lock
    prepare_environment
    # Only a start that holds the install lock removes an environment, so taking this one first
    # lets no one in between.
    exec {using}<>"$env/kit-in-use.lock"
    flock --shared "$using"
    exec {installing}>&-
    start_application
    failure=""
}

# The parent as it was when this script started: the launcher, if it is ended later, is this one.
start_time "$PPID" && parent_started=$REPLY || parent_started=""
trap finish EXIT
# Saved with Windows line ends (CR LF), run.sh would fail at its first command. Its lines up to
# the one that sources this file end in comments, which take in their CR.
IFS= read -r first_line <"$0" || true
if [[ $first_line == *$'\r' ]]; then
    failure="run.sh has Windows line ends (CR LF), which bash cannot run. Save it with Unix line ends (LF), for example with: dos2unix run.sh"
    exit 1
fi
# The application's folder, where run.sh is, whichever folder it was started from.
here=${BASH_SOURCE[0]%kit/setup.sh}
cd "${here:-.}"
