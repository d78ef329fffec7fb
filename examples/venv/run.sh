#!/usr/bin/env bash
# The setup script of a small Python application: it makes a virtual environment, installs the
# application's requirements into it with pip, and starts the application. The requirements come
# from the wheels that Debian ships in /usr/share/python-wheels, so the install needs no network.
# A second start while one installs waits for it. If anything fails before the application is
# up, the window still leaves, the user is told what to try, and the launcher is ended.
set -euo pipefail

# Where pip finds the wheels; a real application would install from its package index.
wheels=${WHEEL_DIR:-/usr/share/python-wheels}
# What the install wrote, for a user who started the application from a menu and saw none of it.
log=$PWD/install.log
# What the application writes to its standard error in its latest run. A file beside the install
# log, which the failure message names, is where a user who has no console can find it; left on
# the launcher's error pipe, it would be held in the launcher until the application has ended.
app_log=$PWD/app.log
# A finished install leaves in the environment a copy of what it was made from.
stamp=.venv/made-from.txt
# What to tell the user if the script ends now. Every step sets it before it runs, so that no
# failure goes untold; it is emptied only once the application has ended well.
failure=""

failed_while() {
    failure="Setup failed while $1. If you are offline, start the application again once you are online; what went wrong is in $log."
}

# Tells the user that setup failed and what to try: on standard output, and on the desktop where
# a notification service answers. gdbus comes with GLib, which every desktop has; notify-send is
# missing from many.
report_failure() {
    echo "$failure"
    gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
        --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.Notify -- \
        "Example application" 0 dialog-error "Setup failed" "$failure" "[]" "{}" -1 \
        >/dev/null 2>&1 || true
}

# True if this script's parent is the launcher, whatever the application has named it: the
# parent reads this script's output, and is a GTK program. Under a plain `bash run.sh` the
# output is a terminal, or a pipe to another program.
parent_is_launcher() {
    local output fd
    output=$(readlink "/proc/$$/fd/1") && [[ $output == pipe:* ]] || return 1
    grep -q libgtk-3 "/proc/$PPID/maps" 2>/dev/null || return 1
    for fd in "/proc/$PPID/fd/"*; do
        [ "$(readlink "$fd")" = "$output" ] && return 0
    done 2>/dev/null
    return 1
}

# Ends the launcher, which never ends by itself, once it has passed on everything this script
# wrote: the launcher reaps the script only after that.
end_launcher() {
    parent_is_launcher || return 0
    local script=$$ launcher=$PPID
    (while kill -0 "$script"; do sleep 0.1; done; kill "$launcher") </dev/null >/dev/null 2>&1 &
}

# On every way out, success or failure, and whatever step failed.
finish() {
    local status=$?
    if [ -n "$failure" ]; then
        # The window leaves on the end marker; without it, it would stay for ever.
        echo END_PIP_INSTALL
        report_failure
    fi
    end_launcher
    exit "$status"
}
trap finish EXIT

# The text of requirements file $1 and, in turn, of each file that it names with -r or -c, which
# pip reads relative to the file naming them. $2 is how deep, against a file that names itself.
requirements_of() {
    local depth=${2:-0} name
    ((depth < 10)) && cat "$1" || return 1
    sed -n 's/^[[:space:]]*\(-[rc]\|--requirement\|--constraint\)[[:space:]=]*\([^[:space:]]*\).*/\2/p' "$1" |
        while read -r name; do
            [[ $name == /* ]] || name=$(dirname "$1")/$name
            requirements_of "$name" $((depth + 1)) || return 1
        done
}

# What an environment made now would be made from: the requirements, and the interpreter with
# its version, so that a Python upgraded under the environment, or moved away, makes it anew.
made_from() {
    requirements_of requirements.txt &&
        python3 -c 'import sys; print("made with", sys.executable, sys.version.split()[0])'
}

# Starts keep out of each other's way with flock from util-linux, which every Linux system has:
# its locks are held on open descriptors, so they go with the start holding them however it ends.
# The lock files stay behind and mean nothing by themselves. One start at a time checks and makes
# the environment; while the application runs from it, its start holds it shared, so that no
# start removes it then. The files are opened for reading and writing, as NFS needs for both
# kinds of lock.
failure="Setup cannot write in $PWD, where the application keeps what it installs."
exec {installing}<>.install.lock {using}<>.venv.lock
cannot_lock="Setup cannot lock files in $PWD, so it cannot tell whether another start of the application is setting it up."
failure=$cannot_lock
# flock ends with 1 where another start holds the lock, and with another status where it fails.
taken=0
flock --nonblock "$installing" || taken=$?
if [ "$taken" -eq 1 ]; then
    echo "Waiting for another start of the application to finish setting it up"
    flock "$installing"
elif [ "$taken" -ne 0 ]; then
    exit "$taken"
fi

# An environment without the stamp is what an earlier start left when it failed or was killed
# halfway, and is made anew. It is made where it stays: a virtual environment cannot be moved,
# as the programs that pip installs into it name its path.
failure="Setup needs Python 3 and the file requirements.txt in $PWD, and lacks one of them."
wanted=$(made_from)
if [ "$wanted" != "$(cat "$stamp" 2>/dev/null)" ]; then
    failure="The application is running already, from an environment that this start has to make anew. Close it, then start the application again."
    flock --nonblock "$using"
    echo START_PIP_INSTALL
    failure="Setup could not remove the environment that an earlier start left in $PWD/.venv. Remove that folder, then start the application again."
    rm -rf .venv
    failed_while "making the virtual environment"
    echo "Creating a virtual environment in .venv"
    python3 -m venv .venv 2>&1 | tee "$log"
    failed_while "installing the requirements with pip"
    # pip keeps the locks it inherits: should it outlive this script, no start removes its work.
    # --isolated: no pip settings of the user's or the environment's apply. -u: pip's errors and
    # its other lines reach the launcher in the order pip wrote them.
    .venv/bin/python -u -m pip install --isolated --no-index --find-links "$wheels" \
        -r requirements.txt 2>&1 | tee -a "$log"
    echo "$wanted" >"$stamp"
fi
# Only a start that holds the install lock takes the environment whole, so turning it shared here
# lets no one in between.
failure=$cannot_lock
flock --shared "$using"
exec {installing}>&-

# The application prints the end marker itself once it is up, so that the window leaves when
# the application is there. -u: each of its lines reaches the launcher as it is printed. It gets
# no lock: a program that it leaves running would hold it for ever.
failure="The application stopped with an error. Start it again; if it stops again, what went wrong is in $app_log."
.venv/bin/python -u app.py {using}>&- 2>"$app_log"
failure=""
