# The setup kit's machinery, which run.sh sources before its settings and calls at its end as
# set_up_and_start. Copy this folder unchanged: a newer kit replaces it whole.
#
# It makes each user a virtual environment of their own for the application, in their home,
# installs the requirements into it with pip, starts the application from it, and then ends
# the launcher, which never ends by itself. If anything fails, the window still leaves, and the
# user is told what to try, on the console and on the desktop.
#
# Its own lines run in bash's strict mode (set -euo pipefail), from set_up_and_start on; the
# lines of run.sh run as any script's do.
# shellcheck shell=bash
# Saved with Windows line ends (CR LF), this file could not run to say so. These lines end in a
# comment, which takes in its CR: they run the file again without the CRs, which tells.
[[ ${BASH_SOURCE[0]} == /dev/fd/* ]] || kit_source=${BASH_SOURCE[0]} #
IFS= read -r kit_line <"$kit_source" || kit_line="" #
# shellcheck disable=SC1090 # itself
if [[ $kit_line == *$'\r' && ${BASH_SOURCE[0]} != /dev/fd/* ]]; then . <(tr -d '\r' <"$kit_source"); return; fi #

# What to tell the user if the script ends now. Every step sets it before it runs, so that no
# failure goes untold; it is emptied while the application runs, and stays so if it ends well.
failure="run.sh stopped at a fault in its settings. Send it to the application's makers."
# Set once the end marker is out, so that the window is told to leave once.
handed_over=""
# The line that the launcher prints for the end marker, which its program holds.
launcher_line="Pip install completed. Closing loading window..."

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
    local magic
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
    parent_is_launcher && start_time $$ || return 0
    script_started=$REPLY
    (
        exec {out}<"/proc/self/fd/$launcher_out" {err}<"/proc/self/fd/$launcher_err" \
            {nap}<> <(:) </dev/null >/dev/null 2>&1
        close_descriptors_but "$out" "$err" "$nap"
        if command -v python3 >/dev/null; then
            python3 -I -S "$app_folder/kit/ending.py" "$PPID" "$parent_started" 3<&"$out" \
                4<&"$err" {out}<&- {err}<&- {nap}<&- || [ $? -ne 3 ] || exit 0
        fi
        exec {out}<&- {err}<&-
        while start_time $$ && [ "$REPLY" = "$script_started" ]; do
            read -r -t 0.01 -u "$nap" || true
        done
        start_time "$PPID" && [ "$REPLY" = "$parent_started" ] && kill "$PPID"
    ) &
}

# Sets REPLY to $1 as the console's encoding can show it, or as UTF-8 with $2: a path may hold
# bytes of neither, which the launcher would refuse and the desktop too. The launcher reads the
# C locale's text as UTF-8.
as_text() {
    REPLY=$1
    is_plain "$1" && return 0
    if [ -z "${console_codeset-}" ]; then
        console_codeset=$(locale charmap 2>/dev/null) || true
        [[ -n $console_codeset && $console_codeset != ANSI_X3.4-1968 ]] || console_codeset=UTF-8
    fi
    REPLY=$(printf '%s' "$1" |
        iconv -c -f "$console_codeset" -t "${2:-$console_codeset}" 2>/dev/null) || true
    [ -n "$REPLY" ] || REPLY=$1
}

# True if $1 is printable ASCII, which every encoding shows as it is.
is_plain() {
    local LC_ALL=C
    [[ ! $1 =~ [^\ -~] ]]
}

# Prints $1 for the launcher to relay, as the console can show it.
tell() {
    as_text "$1"
    printf '%s\n' "$REPLY" >&"$launcher_out"
}

# Sets REPLY to $1 as GVariant text, which gdbus reads its arguments as.
gvariant_string() {
    local quote="'" text=${1//\\/\\\\}
    REPLY="'${text//$quote/\\$quote}'"
}

# Tells the user that setup failed and what to try: on the console, and on the desktop where a
# notification service answers, by the first of the three clients that the system has. gdbus
# comes with GLib's tools and busctl with systemd; a system of neither has the kit's own.
report_failure() {
    local name=${app_name:-The application} notice=() text
    tell "$failure"
    # The desktop takes UTF-8.
    for text in "$name" "$name: setup failed" "$failure"; do
        as_text "$text" UTF-8
        notice+=("$REPLY")
    done
    if command -v gdbus >/dev/null; then
        notify_with_gdbus "${notice[@]}"
    elif command -v busctl >/dev/null; then
        busctl --user --timeout=5 -- call org.freedesktop.Notifications \
            /org/freedesktop/Notifications org.freedesktop.Notifications Notify 'susssasa{sv}i' \
            "${notice[0]}" 0 dialog-error "${notice[1]}" "${notice[2]}" 0 0 -1 >/dev/null 2>&1 ||
            true
    elif command -v python3 >/dev/null; then
        python3 -I -S "${app_folder-}/kit/notice.py" "${notice[@]}" >/dev/null 2>&1 || true
    fi
}

# Sends the notice of application $1, with heading $2 and text $3, with gdbus, which reads its
# arguments as GVariant text.
notify_with_gdbus() {
    local name heading without_home=()
    gvariant_string "$1"
    name=$REPLY
    gvariant_string "$2"
    heading=$REPLY
    gvariant_string "$3"
    # GLib takes an empty or relative HOME as a folder here, and would write in it.
    [[ ${HOME-} == /* ]] || without_home=(env -u HOME)
    ${without_home[@]+"${without_home[@]}"} gdbus call --session --timeout 5 \
        --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.Notify -- \
        "$name" 0 "'dialog-error'" "$heading" "$REPLY" "[]" "{}" -1 >/dev/null 2>&1 || true
}

# The shell as the kit's steps need it, whatever run.sh's own lines set.
as_the_kit_needs() {
    IFS=$' \t\n'
    set +f +C
    shopt -u failglob nullglob
}

# On every way out, success or failure, and whatever step failed; then an EXIT trap that run.sh
# set of its own.
kit_finish() {
    local status=$?
    # kit/check reads the settings, and starts nothing.
    [ -z "$settings_to" ] || exit "$status"
    as_the_kit_needs
    if [ -n "$failure" ]; then
        # The window leaves on the end marker; without it, it would stay for ever.
        [ -n "$handed_over" ] || tell END_PIP_INSTALL
        report_failure
    fi
    end_launcher
    if [ -n "${authors_exit_trap-}" ]; then
        eval "set -- ${authors_exit_trap#trap -- }"
        eval "$1"
    fi
    exit "$status"
}

# Takes the exit trap back from an EXIT trap of run.sh's own, which then runs after the kit's.
take_the_exit_trap() {
    local set
    set=$(trap -p EXIT)
    [[ -z $set || $set == "trap -- 'kit_finish' EXIT" ]] || authors_exit_trap=$set
    trap kit_finish EXIT
}

# Each user's own, in the XDG base directories. The environment is data that the application
# needs (XDG_DATA_HOME): not a cache, which is cleared freely, as making it again may need a
# network. The logs are state (XDG_STATE_HOME). A variable that does not hold an absolute path
# is ignored, as XDG asks of every program; the home that they then default to must be one.
base_dir() {
    local home=~ told=empty
    if [[ $1 == /* ]]; then
        REPLY=$1
        return 0
    fi
    [ -z "$home" ] || told="'$home', which is not a full path"
    failure="Setup cannot find your home folder: HOME is $told. Log in again, or set HOME to your home folder, then start the application again."
    [[ $home == /* ]]
    REPLY=$home/$2
}

# Waits for the install lock: one start at a time checks and makes the environment. flock ends
# with 1 where another start holds it, until the time ran out, and with another status where it
# fails. A start that hangs, or a lock that a machine left on NFS when it crashed, stops the wait.
take_install_lock() {
    local taken=0
    failure="Setup cannot lock files in $data, so it cannot tell whether another start of the application is setting it up."
    flock --nonblock "$installing" || taken=$?
    if [ "$taken" -eq 1 ]; then
        tell "Waiting for another start of the application to finish setting it up"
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
    local result
    failure="Setup needs Python 3, which this system lacks. Install the package python3, then start the application again."
    command -v python3 >/dev/null
    failure="Setup stopped at a fault of its own. Send $log to the application's makers."
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    result=$(python3 -I -S -B -u "$app_folder/kit/environment.py" "$data" "$log" "$requirements" \
        ${pip_source[@]+"${pip_source[@]}"} 3>&1 1>&"$launcher_out" 2>&"$launcher_err") || true
    case $result in
        "ready "*) env=${result#ready } ;;
        "failed "*) failure=${result#failed } && return 1 ;;
        *) return 1 ;;
    esac
}

# True if status $1 is that of a program ended by a signal that asks it to: a logout, a kill, a
# Ctrl-C. A crash is not one.
is_asked_to_end() {
    (($1 > 128)) || return 1
    case $(kill -l "$1" 2>/dev/null) in
        HUP | INT | TERM) return 0 ;;
    esac
    return 1
}

# Starts the application, with its error stream in a log of this start's own: a user who has
# no console finds it there, and a second start keeps the first one's.
start_application() {
    local status=0 logs
    printf -v app_log '%s/app-%(%Y%m%d-%H%M%S)T-%s.log' "$state" -1 $$
    logs=("$state"/app-*.log)
    ((${#logs[@]} < 10)) || rm -f -- "${logs[@]:0:${#logs[@]}-9}"
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    if [ "$hand_over" = kit ]; then
        tell END_PIP_INSTALL
        handed_over=yes
    fi
    # A logout ends this script with the application: that is no failure.
    failure=""
    # It gets no lock, which a program that it left would hold for ever, but a variable that
    # names its environment: no start removes one that a process named by it runs from.
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    LAUNCHER_KIT_ENVIRONMENT=$env "$env/bin/python" "${application[@]}" {using}>&- \
        {launcher_out}>&- {launcher_err}>&- 2>"$app_log" || status=$?
    if [ "$status" -eq 0 ]; then
        rm -f "$env/app-failed"
    elif ! is_asked_to_end "$status"; then
        failure="The application stopped with an error. Start it again: that start first checks that the environment in $env is whole, and makes it anew if it is not. If it stops again, what went wrong is in $app_log."
        : >"$env/app-failed"
        return "$status"
    fi
    [ -s "$app_log" ] || rm -f "$app_log"
    return "$status"
}

# Writes run.sh's settings to descriptor LAUNCHER_KIT_SETTINGS_TO, for kit/check, and ends:
# each as its name, its number of words and its words, every one ended by a NUL.
print_settings() {
    local name words
    for name in app_name app_id requirements pip_source application hand_over \
        install_wait_limit; do
        eval "words=(\${${name}[@]+\"\${${name}[@]}\"})"
        printf '%s\0' "$name" "${#words[@]}" ${words[@]+"${words[@]}"}
    done >&"$settings_to"
    exit 0
}

set_up_and_start() {
    [ -z "$settings_to" ] || print_settings
    take_the_exit_trap
    as_the_kit_needs
    set -euo pipefail
    cd "$app_folder"
    failure="run.sh sets hand_over to '$hand_over', where it takes kit or application. Send it to the application's makers."
    [[ $hand_over == kit || $hand_over == application ]]
    # The kit's own folders, apart from the application's, which it names by its app_id too.
    base_dir "${XDG_DATA_HOME:-}" .local/share
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    data=$REPLY/launcher-kit/$app_id
    base_dir "${XDG_STATE_HOME:-}" .local/state
    state=$REPLY/launcher-kit/$app_id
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
}

# Set by kit/check, which reads the settings from that descriptor: a start of the application
# never has it, and neither does what run.sh starts.
settings_to=${LAUNCHER_KIT_SETTINGS_TO-}
unset LAUNCHER_KIT_SETTINGS_TO
[[ $settings_to =~ ^[0-9]+$ && -w /dev/fd/$settings_to ]] || settings_to=""
# The parent as it was when this script started: the launcher, if it is ended later, is this one.
start_time "$PPID" && parent_started=$REPLY || parent_started=""
# The output streams that the launcher reads, kept whatever run.sh's own lines redirect: the
# kit's lines are for the launcher, and the watcher needs them.
exec {launcher_out}>&1 {launcher_err}>&2 || exec {launcher_out}>/dev/null {launcher_err}>/dev/null
trap kit_finish EXIT
# The application's folder, where run.sh is, whichever folder it was started from.
here=${kit_source%kit/setup.sh}
cd "${here:-.}"
app_folder=$PWD
# Saved with Windows line ends (CR LF), a file of the kit's or run.sh would fail at its first
# command. The lines of run.sh up to the one that sources this file end in comments, which
# take in their CR.
for kit_file in "${0##*/}" kit/*; do
    kit_line=""
    [ ! -f "$kit_file" ] || IFS= read -r kit_line <"$kit_file" || true
    [[ $kit_line == *$'\r' ]] || continue
    failure="$kit_file has Windows line ends (CR LF), which bash cannot run. Save it with Unix line ends (LF), for example with: dos2unix $kit_file"
    [[ $kit_file == kit/* ]] && failure="The kit's files have Windows line ends (CR LF), which bash cannot run: $kit_file is the first. Save them with Unix line ends (LF), for example with: dos2unix kit/*"
    exit 1
done
