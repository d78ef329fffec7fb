#!/usr/bin/env bash
# The setup script of a small Python application: it makes a virtual environment, installs the
# application's requirements into it with pip, and starts the application. The requirements come
# from the wheels that Debian ships in /usr/share/python-wheels, so the install needs no network.
# A second start while one installs waits for it. If the install fails, the window still leaves,
# the user is told what to try, and the launcher is ended.
set -euo pipefail

# Where pip finds the wheels; a real application would install from its package index.
wheels=${WHEEL_DIR:-/usr/share/python-wheels}
# What the install wrote, for a user who started the application from a menu and saw none of it.
log=$PWD/install.log
# A finished install leaves a copy of the requirements it installed in the environment.
stamp=.venv/installed-requirements.txt
# What to tell the user if the script ends now; empty once there is nothing to tell.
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

# Ends the launcher, which never ends by itself, once it has passed on everything this script
# wrote: the launcher reaps the script only after that. Only if the parent is the launcher, so
# that the script can also be tried with a plain `bash run.sh`.
end_launcher() {
    [ "$(cat "/proc/$PPID/comm" 2>/dev/null)" = launcher ] || return 0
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

# Starts keep out of each other's way with flock from util-linux, which every Linux system has:
# its locks are held on open descriptors, so they go with the start holding them however it ends.
# The lock files stay behind and mean nothing by themselves. One start at a time checks and makes
# the environment; while the application runs from it, its start holds it shared, so that no
# start removes it then.
failure="Setup cannot write in $PWD, where the application keeps what it installs."
exec {installing}>>.install.lock {using}>>.venv.lock
failure=""
if ! flock --nonblock "$installing"; then
    echo "Waiting for another start of the application to finish setting it up"
    flock "$installing"
fi

# An environment without the stamp is what an earlier start left when it failed or was killed
# halfway, and is made anew. It is made where it stays: a virtual environment cannot be moved,
# as the programs that pip installs into it name its path.
if ! cmp -s requirements.txt "$stamp" 2>/dev/null; then
    if ! flock --nonblock "$using"; then
        failure="The application is running already, from an environment that this start has to make anew. Close it, then start the application again."
        exit 1
    fi
    echo START_PIP_INSTALL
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
    cp requirements.txt "$stamp"
fi
failure=""
# Only a start that holds the install lock takes the environment whole, so turning it shared here
# lets no one in between.
flock --shared "$using"
exec {installing}>&-

# The application prints the end marker itself once it is up, so that the window leaves when
# the application is there. -u: each of its lines reaches the launcher as it is printed. It gets
# no lock: a program that it leaves running would hold it for ever.
.venv/bin/python -u app.py {using}>&-
