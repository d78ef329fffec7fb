# The kit's unit of a start's steps, which set_up_and_start takes in turn: the folders, the
# install lock, the environment, the application. Functions alone: sourcing it does nothing
# else. Each step sets failure, what to tell the user if it fails, before it runs.
# shellcheck shell=bash

# The settings as the steps take them: those that run.sh leaves out are the kit's defaults; the
# application's own, app_id and application, have none. A run.sh written for a newer kit than
# this one may mean what this one does not know.
settings_with_defaults() {
    local name
    failure="run.sh sets kit_version to '${kit_version-}', where it takes a number: the version of the kit that it was written for. Send it to the application's makers."
    [[ ${kit_version:-1} =~ ^[0-9]+$ ]]
    failure="run.sh was written for version ${kit_version-} of the setup kit, and its kit/ is version $kit_level, older. Copy the kit that came with that run.sh into kit/. Send this to the application's makers."
    ((10#${kit_version:-1} <= kit_level))
    for name in app_id application; do
        failure="run.sh does not set $name, which the kit cannot do without. Send it to the application's makers."
        declare -p "$name" >/dev/null 2>&1
    done
    declare -p app_name >/dev/null 2>&1 || app_name=$app_id
    declare -p requirements >/dev/null 2>&1 || requirements=requirements.txt
    declare -p pip_source >/dev/null 2>&1 || pip_source=(--no-index --find-links wheels)
    declare -p hand_over >/dev/null 2>&1 || hand_over=kit
    declare -p install_wait_limit >/dev/null 2>&1 || install_wait_limit=600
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
    result=$(python3 -I -S -B -u "$app_folder/kit/start/environment.py" "$data" "$log" "$requirements" \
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
