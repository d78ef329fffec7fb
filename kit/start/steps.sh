# The kit's unit of a start's steps, which set_up_and_start takes in turn: the folders, the
# install lock, the environment, the application. Functions alone: sourcing it does nothing
# else. Each step sets failure, what to tell the user if it fails, before it runs.
# shellcheck shell=bash

# Sets data and state to the kit's folders of the application in the user's home, made where
# they are not yet: apart from the application's own, which it names by its app_id too. log is
# what the install wrote, for a user who started the application from a menu and saw none.
make_folders() {
    base_dir "${XDG_DATA_HOME:-}" .local/share
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    data=$REPLY/launcher-kit/$app_id
    base_dir "${XDG_STATE_HOME:-}" .local/state
    state=$REPLY/launcher-kit/$app_id
    log=$state/install.log
    failing_at folders_unwritable "$data" "$state"
    [[ -d $data && -d $state ]] || { mkdir -p "$data" && mkdir -p "$state"; }
    [[ -w $data && -w $state ]]
}

# Each user's own, in the XDG base directories. The environment is data that the application
# needs (XDG_DATA_HOME): not a cache, which is cleared freely, as making it again may need a
# network. The logs are state (XDG_STATE_HOME). A variable that does not hold an absolute path
# is ignored, as XDG asks of every program; the home that they then default to must be one.
base_dir() {
    local home=~
    if [[ $1 == /* ]]; then
        REPLY=$1
        return 0
    fi
    failing_at home_unknown "$home"
    [[ $home == /* ]]
    REPLY=$home/$2
}

# Waits for the install lock: one start at a time checks and makes the environment. flock ends
# with 1 where another start holds it, until the time ran out, and with another status where it
# fails. A start that hangs, or a lock that a machine left on NFS when it crashed, stops the wait.
take_install_lock() {
    local taken=0
    failing_at no_locks "$data"
    flock --nonblock "$installing" || taken=$?
    if [ "$taken" -eq 1 ]; then
        message waiting
        tell "$REPLY"
        taken=0
        # Waited for by wait, which a signal that this script traps ends at once: a flock in the
        # foreground that missed the signal, as a process just forked may, would hold the start
        # until its time ran out. One in the background takes no Ctrl-C, and is ended with it.
        flock --timeout "$install_wait_limit" "$installing" 2>/dev/null &
        waiting_for=$!
        wait "$waiting_for" || taken=$?
        waiting_for=""
        # A logout's signal may end flock before bash runs its trap for it.
        ! is_asked_to_end "$taken" || end_as_asked "$taken"
        [ "$taken" -ne 1 ] || failing_at stopped_waiting
    fi
    return "$taken"
}

# Sets env to the environment, found ready or made anew. The Python part reads the settings as
# write_settings writes them, on its descriptor 4, and tells what it found on its descriptor 3.
prepare_environment() {
    local result status=0
    failing_at no_python
    command -v python3 >/dev/null
    failing_at own_fault "$log"
    # By a pipe, not a process substitution: that names /dev/fd/N, which needs /proc.
    result=$(write_settings | python3 -I -S -B -u "$app_folder/kit/start/prepare.py" "$data" \
        "$log" 4<&0 </dev/null 3>&1 1>&"$launcher_out" 2>&"$launcher_err") || status=$?
    ! is_asked_to_end "$status" || end_as_asked "$status"
    case $result in
        "ready "*) env=${result#ready } ;;
        # Made safe to show by the Python part.
        "failed "*) failure=${result#failed } failure_shown=yes && return 1 ;;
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

# Ends the start with status $1, that of a signal that asked it to end: no failure, which
# kit_finish writes in the log alone. After a signal that it does not trap, bash 4.2 as 5 runs
# the exit trap with a status of 0: setup.sh traps each such signal, for this.
end_as_asked() {
    ended_by=SIG$(kill -l "$1") ended_status=$1
    [ -z "${waiting_for-}" ] || kill "$waiting_for" 2>/dev/null || true
    # bash may run the trap only once the start is on its way out, for a step that the signal
    # ended first: kit_finish then goes on, and knows it.
    [[ " ${FUNCNAME[*]} " != *" kit_finish "* ]] || return 0
    # A trap runs where bash's own words were hidden, which run.sh's exit trap is not.
    [ -z "${run_sh_err-}" ] || exec 2>&"$run_sh_err"
    exit "$1"
}

# Writes in the log, where there is one, that the start ended as a signal asked.
log_ending() {
    [ -n "${log-}" ] || return 0
    printf -v REPLY '%(%Y-%m-%d %H:%M:%S)T' -1
    message ended_by "$ended_by" "$REPLY"
    printf '%s\n' "$REPLY" 2>/dev/null >>"$log" || true
}

# Starts the application, with its error stream in a log of this start's own: a user who has
# no console finds it there, and a second start keeps the first one's.
start_application() {
    local status=0 logs
    printf -v app_log '%s/app-%(%Y%m%d-%H%M%S)T-%s.log' "$state" -1 $$
    logs=("$state"/app-*.log)
    ((${#logs[@]} < 10)) || rm -f -- "${logs[@]:0:${#logs[@]}-9}"
    if [ "$hand_over" = kit ]; then
        tell END_PIP_INSTALL
        handed_over=yes
    fi
    # A logout ends this script with the application: that is no failure.
    failure=""
    # It keeps its environment's lock, and so does what it starts without closing descriptors:
    # a program that it left then keeps the environment for as long as it runs, which costs
    # room, where a removal would break the program; and a lock shows on another machine and
    # where /proc hides a process. What closes it has the variable that names the environment.
    # bash would tell the console of its end by a signal in words of its own, with the command
    # line: the kit tells a crash, and nothing else.
    # shellcheck disable=SC2154 # a setting of run.sh's, set once it sourced this file
    { LAUNCHER_KIT_ENVIRONMENT=$env "$env/bin/python" "${application[@]}" \
        {launcher_out}>&- {launcher_err}>&- {run_sh_err}>&- 2>"$app_log"; } 2>/dev/null ||
        status=$?
    if [ "$status" -eq 0 ]; then
        rm -f "$env/app-failed"
    elif ! is_asked_to_end "$status"; then
        failing_at application_failed "$env" "$app_log"
        # The signal of a crash, which the log that the user is sent to has from no one else.
        if ((status > 128)) && kill -l "$status" >/dev/null 2>&1; then
            message crashed "SIG$(kill -l "$status")"
            printf '%s\n' "$REPLY" 2>/dev/null >>"$app_log" || true
        fi
        : >"$env/app-failed"
        return "$status"
    fi
    [ -s "$app_log" ] || rm -f "$app_log"
    return "$status"
}
