#!/usr/bin/env bash
# The setup script of a small Python application: it makes a virtual environment, installs the
# application's requirements into it with pip, and starts the application. The requirements come
# from the wheels that Debian ships in /usr/share/python-wheels, so the install needs no network.
# If the install fails, the window still leaves, the user is told what to try, and the launcher
# is ended.
set -euo pipefail

# Where pip finds the wheels; a real application would install from its package index.
wheels=${WHEEL_DIR:-/usr/share/python-wheels}
# What the install wrote, for a user who started the application from a menu and saw none of it.
log=$PWD/install.log
# A finished install leaves a copy of the requirements it installed in the environment.
stamp=.venv/installed-requirements.txt
step=""

# Tells the user that setup failed and what to try: on standard output, and on the desktop where
# a notification service answers. gdbus comes with GLib, which every desktop has; notify-send is
# missing from many.
report_failure() {
    local message="Setup failed while $step. If you are offline, start the application again once you are online; what went wrong is in $log."
    echo "$message"
    gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
        --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.Notify -- \
        "Example application" 0 dialog-error "Setup failed" "$message" "[]" "{}" -1 \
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
    if [ -n "$step" ]; then
        # The window leaves on the end marker; without it, it would stay for ever.
        echo END_PIP_INSTALL
        report_failure
    fi
    end_launcher
    exit "$status"
}
trap finish EXIT

echo START_PIP_INSTALL
# An environment without the stamp is what an earlier start left when it failed or was killed
# halfway, and is made anew. It is made where it stays: a virtual environment cannot be moved,
# as the programs that pip installs into it name its path.
if ! cmp -s requirements.txt "$stamp" 2>/dev/null; then
    rm -rf .venv
    step="making the virtual environment"
    echo "Creating a virtual environment in .venv"
    python3 -m venv .venv 2>&1 | tee "$log"
    step="installing the requirements with pip"
    # --isolated: no pip settings of the user's or the environment's apply. -u: pip's errors and
    # its other lines reach the launcher in the order pip wrote them.
    .venv/bin/python -u -m pip install --isolated --no-index --find-links "$wheels" \
        -r requirements.txt 2>&1 | tee -a "$log"
    cp requirements.txt "$stamp"
fi
step=""
echo END_PIP_INSTALL

# -u: each line of the application reaches the launcher as it is printed, not when it exits.
.venv/bin/python -u app.py
