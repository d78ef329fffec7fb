# The setup kit's entry, which run.sh sources before its settings and calls at its end as
# set_up_and_start; what every start runs is in start/, its units of bash, which it sources, and
# its Python; what only the author runs, kit/check, is in author/. Copy this folder unchanged: a
# newer kit replaces it whole.
#
# It makes each user a virtual environment of their own for the application, in their home,
# installs the requirements into it with pip, starts the application from it, and then ends
# the launcher, which never ends by itself. If anything fails, the window still leaves, and the
# user is told what to try, on the console and on the desktop.
#
# Its own lines run in bash's strict mode (set -euo pipefail), from set_up_and_start on; the
# lines of run.sh run as any script's do.
# shellcheck shell=bash source-path=SCRIPTDIR
# Saved with Windows line ends (CR LF), this file could not run to say so. These lines end in a
# comment, which takes in its CR: they run the file again without the CRs, which tells.
[[ ${BASH_SOURCE[0]} == /dev/fd/* ]] || kit_source=${BASH_SOURCE[0]} #
IFS= read -r kit_line <"$kit_source" || kit_line="" #
# shellcheck disable=SC1090 # itself
if [[ $kit_line == *$'\r' && ${BASH_SOURCE[0]} != /dev/fd/* ]]; then . <(tr -d '\r' <"$kit_source"); return; fi #

# Sets REPLY to what to source for the kit's unit $1: the file; or, saved with Windows line ends,
# which the check below tells, the file without its CRs, as the way out must work to tell it.
kit_unit() {
    local line=""
    REPLY=${kit_source%setup.sh}$1
    IFS= read -r line <"$REPLY" || true
    [ -z "${kit_stripped-}" ] || exec {kit_stripped}<&-
    kit_stripped=""
    if [[ $line == *$'\r' ]]; then
        exec {kit_stripped}< <(tr -d '\r' <"$REPLY")
        REPLY=/dev/fd/$kit_stripped
    fi
}
kit_unit start/messages.sh
# shellcheck source=start/messages.sh
. "$REPLY"
kit_unit start/telling.sh
# shellcheck source=start/telling.sh
. "$REPLY"
kit_unit start/ending.sh
# shellcheck source=start/ending.sh
. "$REPLY"
kit_unit start/settings.sh
# shellcheck source=start/settings.sh
. "$REPLY"
kit_unit start/steps.sh
# shellcheck source=start/steps.sh
. "$REPLY"
[ -z "$kit_stripped" ] || exec {kit_stripped}<&-

# The version of the settings that this kit reads: a run.sh names the one it was written for as
# kit_version, and one that names none was written before there were versions, for the first.
kit_level=1

# What to tell the user if the script ends now. Every step sets it before it runs, so that no
# failure goes untold; it is emptied while the application runs, and stays so if it ends well.
failing_at settings_fault
# Set once the end marker is out, so that the window is told to leave once.
handed_over=""
# The signal that asked the start to end, a logout's, a kill's or a Ctrl-C's, once end_as_asked
# has it: no failure.
ended_by="" ended_status=""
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
    # kit/check reads the settings, and starts nothing; it shows why run.sh failed.
    if [ -n "$settings_to" ]; then
        [ "$status" -eq 0 ] || printf '%s\n' "$failure" >&2
        exit "$status"
    fi
    as_the_kit_needs
    if [ -n "$ended_by" ]; then
        status=$ended_status
        # No failure, which only the log tells: the launcher may have ended with the start.
        log_ending
    elif [ -n "$failure" ]; then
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

set_up_and_start() {
    take_the_exit_trap
    as_the_kit_needs
    set -euo pipefail
    # The error stream of run.sh's lines, for its exit trap, wherever a step hides bash's own.
    exec {run_sh_err}>&2
    settings_with_defaults
    # kit/check takes the settings, and the start goes no further.
    if [ -n "$settings_to" ]; then
        write_settings >&"$settings_to"
        exit 0
    fi
    cd "$app_folder"
    failing_at hand_over_unknown "$hand_over"
    [[ $hand_over == kit || $hand_over == application ]]
    make_folders
    # flock, from util-linux, which every Linux system has: its locks are held on open
    # descriptors, so they go with the start holding them however it ends. While the application
    # runs, its start holds its environment's lock shared, and the application too, so that no
    # start removes it then.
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
# A signal that asks the start to end, which the exit trap would not know of: bash runs its trap
# once the step that it waits for has ended, which the signal ends too.
for kit_signal in HUP INT TERM; do
    # shellcheck disable=SC2064 # each its own status, now
    trap "end_as_asked $((128 + $(kill -l "$kit_signal")))" "$kit_signal"
done
# The application's folder, where run.sh is, whichever folder it was started from.
here=${kit_source%kit/setup.sh}
cd "${here:-.}"
app_folder=$PWD
# Saved with Windows line ends (CR LF), a file of the kit's or run.sh would fail at its first
# command. The lines of run.sh up to the one that sources this file end in comments, which
# take in their CR.
for kit_file in "${0##*/}" kit/* kit/*/*; do
    kit_line=""
    [ ! -f "$kit_file" ] || IFS= read -r kit_line <"$kit_file" || true
    [[ $kit_line == *$'\r' ]] || continue
    failing_at run_sh_crlf "$kit_file"
    [[ $kit_file != kit/* ]] || failing_at kit_crlf "$kit_file"
    exit 1
done
