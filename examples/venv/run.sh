#!/usr/bin/env bash
# The setup script of a small Python application: it makes a virtual environment, installs the
# application's requirements into it with pip, and starts the application. The requirements come
# from the wheels that Debian ships in /usr/share/python-wheels, so the install needs no network.
# The application's folder is only read, as where it is installed for all users: each user gets
# an environment of their own, in their home. A second start while one installs waits for it,
# for a while. If anything fails before the application is up, the window still leaves, the user
# is told what to try, and the launcher is ended.
#
# Saved with Windows line ends (CR LF), a script fails at its first command, and leaves the window
# up. These lines find the CR first and say so: each ends in a comment, which takes in its own CR.
if [[ $(head -c 65536 "$0") == *$'\r'* ]]; then #
    echo END_PIP_INSTALL #
    echo "run.sh has Windows line ends (CR LF), which bash cannot run. Save it with Unix line ends (LF), for example with: dos2unix run.sh" #
    exit 1 #
fi #
set -euo pipefail

# What an author sets for an application of their own:
# its name, as its users see it in the notice that setup failed;
app_name="Example application"
# its name for its folders in each user's home: set it once, as another leaves the old behind;
app_id=venv-example
# where pip installs from: Debian's wheels here, so that no network is needed; () for PyPI;
pip_source=(--no-index --find-links "${WHEEL_DIR:-/usr/share/python-wheels}")
# the application, as the environment's Python starts it (-u: its lines reach the launcher at once);
application=(-u app.py)
# how long, in seconds, a start waits for another start of the same user to finish installing.
install_wait_limit=600

# What to tell the user if the script ends now. Every step sets it before it runs, so that no
# failure goes untold; it is emptied only once the application has ended well.
failure=""

# The errors of pip and of the Python it runs by which a network that cannot be reached shows.
network_errors="NewConnectionError|Failed to establish a new connection|Temporary failure in name resolution|Name or service not known|Network is unreachable|No route to host|ConnectTimeoutError|ProxyError|Could not fetch URL"

# What to tell the user when the disk that holds $data is full.
no_room() {
    echo "Setup ran out of disk space in $data. Make room there, then start the application again."
}

# True if $data takes another MiB. A full disk, or a quota used up, may keep its mark out of the
# log as well, which lies on the same disk.
has_room() {
    local written=0
    head -c 1048576 /dev/zero 2>/dev/null >"$data/room-check" || written=$?
    rm -f "$data/room-check"
    return "$written"
}

# What to tell the user when install step $1 has failed, by the cause that its log shows.
install_failure() {
    local first
    if grep -qE "No space left on device|Disk quota exceeded" "$log" || ! has_room; then
        no_room
    elif grep -qE "$network_errors" "$log"; then
        echo "Setup could not reach the network to download what the application needs. Connect to the network, then start the application again."
    else
        first=$(grep -m 1 "^ERROR: " "$log" || true)
        echo "Setup failed while $1${first:+: ${first#ERROR: }}. Send $log to the application's makers."
    fi
}

# What to tell a user who lacks Python's venv module: its package on the systems that ship it apart.
missing_venv() {
    local system package="your system's package for it"
    system=$(. /etc/os-release 2>/dev/null && echo "${ID:-} ${ID_LIKE:-}")
    case " $system " in
        *" debian "* | *" ubuntu "*) package="the package python3-venv" ;;
    esac
    echo "Setup needs Python's venv module, which this system lacks. Install $package, then start the application again."
}

# Tells the user that setup failed and what to try: on standard output, and on the desktop where
# a notification service answers. gdbus comes with GLib, which every desktop has; notify-send is
# missing from many.
report_failure() {
    echo "$failure"
    gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
        --object-path /org/freedesktop/Notifications \
        --method org.freedesktop.Notifications.Notify -- \
        "$app_name" 0 dialog-error "Setup failed" "$failure" "[]" "{}" -1 \
        >/dev/null 2>&1 || true
}

# The start time of process $1, in clock ticks since boot. With its pid it names one process,
# which a pid alone does not: once a process has ended, its pid is given to another.
started() {
    local stat fields
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    # The time is the 22nd field; the 2nd, the program's name in parentheses, may hold anything.
    read -ra fields <<<"${stat##*) }"
    echo "${fields[19]}"
}

# True if this script's parent is the launcher that started it. The launcher's program holds
# the line it prints for the end marker, whatever name the application has given it; under a
# plain `bash run.sh`, or under another program that runs this script, the parent's programs are
# a shell, an interpreter or that program, which have no reason to hold that line. Its program is
# /proc/PID/exe, even once replaced on disk; where an emulator or a loader runs the program, that
# names the emulator or the loader, and the program is among the files that the parent maps.
parent_is_launcher() {
    local files
    [ -n "$parent_started" ] && [ "$(started "$PPID")" = "$parent_started" ] || return 1
    mapfile -t files < <(sed -n 's|^\([^ ]* \)\{5\} *\(/.*\)|\2|p' "/proc/$PPID/maps" 2>/dev/null |
        awk '!seen[$0]++')
    LC_ALL=C grep -qaF "Pip install completed. Closing loading window..." -- \
        "/proc/$PPID/exe" "${files[@]}" 2>/dev/null
}

# Ends the launcher, which never ends by itself, once it has passed on everything this script
# wrote: the launcher reaps the script only after that. The watcher keeps none of the script's
# descriptors: a lock that it held would outlive the script.
end_launcher() {
    parent_is_launcher || return 0
    local script_started
    script_started=$(started $$)
    (
        for fd in /proc/self/fd/*; do
            fd=${fd##*/}
            if ((fd > 2)); then exec {fd}>&-; fi
        done
        while [ "$(started $$)" = "$script_started" ]; do sleep 0.1; done
        if [ "$(started "$PPID")" = "$parent_started" ]; then kill "$PPID"; fi
    ) </dev/null >/dev/null 2>&1 &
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
# The parent as it was when this script started: the launcher, if it is ended later, is this one.
parent_started=$(started "$PPID" || true)
trap finish EXIT

# What an environment made now would be made from: the text of requirements.txt and of every
# file that it names with -r or -c, as pip reads them; the interpreter with its version, so that a
# Python upgraded under the environment, or moved away, makes it anew; and where the environment
# is, as the programs that pip installs into it name their place, so that a moved one is made anew.
made_from() {
    python3 - "$venv" <<'PYTHON'
import os
import re
import shlex
import sys

URL = re.compile(r"^(http|https|file):", re.I)
COMMENT = re.compile(r"(^|\s+)#.*$")
VARIABLE = re.compile(r"\$\{([A-Z0-9_]+)\}")
OPTIONS = {"-r": "-r", "--requirement": "-r", "-c": "-c", "--constraint": "-c"}
out = sys.stdout.buffer
seen = set()


def lines(text):
    """The lines of a requirements file as pip reads them: a line that ends in a backslash goes
    on in the next unless it is a comment, comments go, and ${NAME} is the variable's value."""
    held = []
    for line in text.splitlines() + [""]:
        if line.endswith("\\") and not COMMENT.match(line):
            held.append(line.strip("\\"))
            continue
        if COMMENT.match(line):
            line = " " + line
        line = COMMENT.sub("", "".join(held) + line).strip()
        held = []
        if line:
            yield VARIABLE.sub(lambda name: os.environ.get(name.group(1)) or name.group(0), line)


def named_file(line):
    """The file that a line of options names with -r, or else with -c: pip splits such a line
    as a shell does, and reads its options as getopt does."""
    if not line.startswith("-"):
        return None  # a requirement, whose options name no file
    named = {"-r": [], "-c": []}
    words = shlex.split(line)
    for i, word in enumerate(words):
        option, equals, value = word.partition("=")
        if word.startswith("--") and equals and option in OPTIONS:
            named[OPTIONS[option]].append(value)
        elif word in OPTIONS and i + 1 < len(words):
            named[OPTIONS[word]].append(words[i + 1])
        elif word[:2] in named and len(word) > 2:
            named[word[:2]].append(word[2:])
    files = named["-r"] or named["-c"]
    return files[0] if files else None


def show(path):
    if os.path.realpath(path) in seen:
        return
    seen.add(os.path.realpath(path))
    with open(path, "rb") as file:
        text = file.read()
    out.write(b"== " + os.fsencode(path) + b"\n" + text + b"\n")
    for line in lines(text.decode("utf-8-sig", "replace")):
        try:
            name = named_file(line)
        except ValueError as error:
            sys.exit("{}: {}: {}".format(path, error, line))
        if name is None:
            continue
        if URL.match(name):
            # What it holds can change without a change here: only a change here is seen.
            out.write(b"not followed, as a URL: " + name.encode() + b"\n")
        else:
            show(os.path.join(os.path.dirname(path), name))


try:
    show("requirements.txt")
except OSError as error:
    sys.exit(str(error))
out.write("made with {} {}\n".format(sys.executable, sys.version.split()[0]).encode())
out.write(b"made at " + os.fsencode(sys.argv[1]) + b"\n")
PYTHON
}

# Prints the first file that the environment's packages installed and that is no longer there
# as installed, and fails; prints nothing if all are. Every pip lists them in RECORD (PEP 376).
first_missing_file() {
    [ -x "$venv/bin/python" ] || {
        echo "$venv/bin/python"
        return 1
    }
    "$venv/bin/python" - <<'PYTHON'
import csv
import glob
import os
import sys

found = glob.glob(os.path.join(sys.prefix, "lib*", "python*", "site-packages", "*.dist-info",
                               "RECORD"))
for record in sorted({os.path.realpath(path) for path in found}):
    site = os.path.dirname(os.path.dirname(record))
    with open(record, newline="", encoding="utf-8") as rows:
        for row in csv.reader(rows):
            # Python writes its compiled files anew where they are missing.
            if not row or row[0].endswith(".pyc"):
                continue
            path = os.path.join(site, row[0])
            size = row[2] if len(row) > 2 else ""
            if not os.path.isfile(path) or (size and os.path.getsize(path) != int(size)):
                print(os.path.normpath(path))
                sys.exit(1)
PYTHON
}

# Each user's own, in the XDG base directories. The environment is data that the application needs
# (XDG_DATA_HOME); not a cache, which is cleared freely, since making it again may need a network.
# The logs are state, the base directory meant for logs (XDG_STATE_HOME). The locks lie beside the
# environment, not in the runtime directory, which is one machine's: a home on NFS may be used
# from several at once. A variable that does not hold an absolute path is ignored, as XDG asks of
# every program.
base_dir() {
    if [[ $1 == /* ]]; then echo "$1"; else echo ~/"$2"; fi
}
data=$(base_dir "${XDG_DATA_HOME:-}" .local/share)/$app_id
state=$(base_dir "${XDG_STATE_HOME:-}" .local/state)/$app_id
venv=$data/venv
# A finished install leaves in the environment a copy of what it was made from.
stamp=$venv/made-from.txt
# Left in the environment when the application failed in it, so that the next start checks it.
app_failed=$venv/app-failed
# What the install wrote, for a user who started the application from a menu and saw none of it.
log=$state/install.log
# What the application writes to its standard error in its latest run. A file, which the failure
# message names, is where a user who has no console can find it; left on the launcher's error
# pipe, it would be held in the launcher until the application has ended.
app_log=$state/app.log

failure="Setup cannot write in $data or in $state, the folders in your home where the application keeps what it sets up for you."
mkdir -p "$data"
mkdir -p "$state"
[[ -w $data && -w $state ]]
# Starts keep out of each other's way with flock from util-linux, which every Linux system has:
# its locks are held on open descriptors, so they go with the start holding them however it ends.
# The lock files stay behind and mean nothing by themselves. One start at a time checks and makes
# the environment; while the application runs from it, its start holds it shared, so that no
# start removes it then. The files are opened for reading and writing, as NFS needs for both
# kinds of lock.
exec {installing}<>"$data/install.lock" {using}<>"$data/venv.lock"
cannot_lock="Setup cannot lock files in $data, so it cannot tell whether another start of the application is setting it up."
failure=$cannot_lock
# flock ends with 1 where another start holds the lock, or held it until the time ran out, and
# with another status where it fails. A start that hangs, or a lock on NFS that a machine left
# when it crashed, stops the wait.
taken=0
flock --nonblock "$installing" || taken=$?
if [ "$taken" -eq 1 ]; then
    echo "Waiting for another start of the application to finish setting it up"
    taken=0
    flock --timeout "$install_wait_limit" "$installing" || taken=$?
    [ "$taken" -ne 1 ] ||
        failure="Another start of the application is still setting it up, and this one has stopped waiting for it. Let that one finish, or end it, then start the application again."
fi
[ "$taken" -eq 0 ] || exit "$taken"

# An environment without the stamp is what an earlier start left when it failed or was killed
# halfway, and is made anew. It is made where it stays: a virtual environment cannot be moved,
# as the programs that pip installs into it name its path.
failure="Setup needs Python 3, which this system lacks. Install the package python3, then start the application again."
command -v python3 >/dev/null
failure="The application's folder, $PWD, lacks its requirements.txt, or a file that it names. Install the application again."
wanted=$(made_from)
made=$(cat "$stamp" 2>/dev/null || true)
# An environment damaged under its stamp, by a disk tidied or an upgrade half done, would fail
# every start; it is checked once the application has failed in it.
if [ "$made" = "$wanted" ] && [ -e "$app_failed" ] && ! missing=$(first_missing_file); then
    echo "The environment in $venv lacks $missing, so it is made anew"
    made=""
fi
if [ "$made" != "$wanted" ]; then
    failure="The application is running already, from an environment that this start has to make anew. Close it, then start the application again."
    flock --nonblock "$using"
    echo START_PIP_INSTALL
    failure="Setup could not remove the environment that an earlier start left in $venv. Remove that folder, then start the application again."
    rm -rf "$venv"
    failure=$(missing_venv)
    python3 -c "import ensurepip, venv" 2>/dev/null
    echo "Creating a virtual environment in $venv"
    python3 -m venv "$venv" 2>&1 | tee "$log" || {
        failure=$(install_failure "making the virtual environment")
        exit 1
    }
    # pip keeps the locks it inherits: should it outlive this script, no start removes its work.
    # --isolated: no pip settings of the user's or the environment's apply. -u: pip's errors and
    # its other lines reach the launcher in the order pip wrote them.
    "$venv/bin/python" -u -m pip install --isolated "${pip_source[@]}" -r requirements.txt 2>&1 |
        tee -a "$log" || {
        failure=$(install_failure "installing the requirements with pip")
        exit 1
    }
    failure=$(no_room)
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
failure="The application stopped with an error. Start it again: that start first checks that the environment in $venv is whole, and makes it anew if it is not. If it stops again, what went wrong is in $app_log."
status=0
"$venv/bin/python" "${application[@]}" {using}>&- 2>"$app_log" || status=$?
if [ "$status" -ne 0 ]; then
    : >"$app_failed"
    exit "$status"
fi
rm -f "$app_failed"
failure=""
