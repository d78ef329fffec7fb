"""A new environment, made beside the one it replaces, complete and stamped, for the caller to
switch in."""

import csv
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import causes
import content
import isolation
import messages
import shared_pip
from build_folder import where_pip_builds
from compiling import IN_THE_START, compile_environment, end_compile, site_packages
from environments import RECORD
from network import Network
from room import room_needed, source_size
from stamp import TEXT, write_stamp

out = sys.stdout.buffer


def make(data, current, wanted, inputs, log_path, pip_source):
    """A new environment beside the one `current` names, of what `wanted` describes: a start
    killed at any point leaves the old one in use, whole, and the new one whole or half made.
    One that fails, whatever the cause, is removed, so that it keeps no room."""
    check_path(data)
    require_readable(inputs)
    messages.say("START_PIP_INSTALL")
    pip = shared_pip.unpacked_pip(data, pip_source)
    # Its compile would run on beside this one's, and write bytecode meanwhile.
    end_compile(os.path.realpath(current))
    if not causes.has_room(data, room_needed(current, inputs, pip)):
        raise messages.no_room(data)
    # Before pip reads them: what changes while it installs is not what it installed.
    hashed = content.hashes(wanted)
    env = tempfile.mkdtemp(prefix=os.path.basename(current) + ".", dir=data)
    try:
        install(env, pip, log_path, data, inputs, pip_source)
        recorded = records(env)
        with open(os.path.join(env, RECORD), "w", **TEXT) as file:
            json.dump(recorded, file)
        if source_size(recorded) <= IN_THE_START:
            compile_environment(env)
        shared_pip.mark_made_by(env, pip)
        content.write_record(env, wanted, hashed)
        write_stamp(env, wanted)
    except BaseException:
        shutil.rmtree(env, ignore_errors=True)
        raise
    shared_pip.remove_other_pips(data, pip)
    return env


def check_path(data):
    """Python's venv and pip write an environment's path into its scripts as UTF-8."""
    try:
        os.fsencode(data).decode("utf-8")
    except UnicodeDecodeError:
        raise messages.path_not_utf8(data)


def require_readable(inputs):
    """Whether this user may read each file of the application's that pip reads whatever it
    picks, and open each folder that it lists: a file that only its owner may read fails the
    install with pip's words, which name nothing that a user can do. Of a folder of wheels, pip
    reads only those it picks, which its failure names."""
    for source in inputs.sources:
        # pip passes over a folder of links that is not there.
        if source.kind == "url" or (source.kind == "links" and source.files is None):
            continue
        folder = os.path.isdir(source.path)
        if not os.access(source.path, os.R_OK | (os.X_OK if folder else 0)):
            raise messages.unreadable(source.path)
        if folder and source.kind in ("project", "editable"):
            for top, folders, names in os.walk(source.path):
                for name in folders + names:
                    path = os.path.join(top, name)
                    if not os.access(path, os.R_OK | (os.X_OK if os.path.isdir(path) else 0)):
                        raise messages.unreadable(path)


def install(env, pip, log_path, data, inputs, pip_source):
    messages.say(messages.creating(env))
    # Begun anew, and appended to: a start that waited for this one writes there how it ended.
    with os.fdopen(os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND,
                           0o666), "wb") as log:
        for source in inputs.of_kind("url"):
            log.write(messages.not_followed(source.path).encode(**TEXT))
        if run_logged([sys.executable, "-I", "-m", "venv", "--without-pip", env], log):
            raise causes.install_failed("making the virtual environment", log_path, data)
        network = Network(pip_source, shared_pip.version_of_pip(pip), sys.version_info)
        for note in network.notes:
            log.write((note + "\n").encode(**TEXT))
        # -u: pip's errors and its other lines reach the launcher in the order pip wrote them.
        # --no-compile: the kit compiles, in parallel, or after the hand-over.
        command = [os.path.join(env, "bin", "python"), "-I", "-u", os.path.join(pip, "pip"),
                   "install"] + isolation.OPTIONS + ["--no-compile"]
        if not inputs.builds:
            # As the author's check resolves: what a newer source archive would need to build
            # is what no one checked.
            command.append("--only-binary=:all:")
        command += network.words + ["-r", inputs.requirements]
        with where_pip_builds(env, inputs) as folder, network:
            failed = run_logged(command, log, isolation.pip_environment(network),
                                folder)
        if failed:
            raise causes.install_failed("installing the requirements with pip", log_path, data,
                                        pip_source, network.indexes(inputs.option_words()))


def run_logged(command, log, environment=None, folder=None):
    """Runs `command`, passing on each line it prints, and keeping it in `log`; its status."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=environment, cwd=folder)
    with process:
        try:
            for line in process.stdout:
                out.write(line)
                out.flush()
                log.write(line)
        except BaseException:
            # A signal ends the start: pip is ended, not waited for, and gone before what it
            # half made is removed.
            process.kill()
            raise
    log.flush()
    return process.returncode


def records(env):
    """Every file that each package installed, with its size, as its RECORD (PEP 376) lists it.
    Compiled files are left out: Python writes them anew where they are missing."""
    found = {}
    for site in site_packages(env):
        for record in sorted(glob.glob(os.path.join(site, "*.dist-info", "RECORD"))):
            with open(record, newline="", encoding="utf-8") as rows:
                found[os.path.relpath(os.path.dirname(record), env)] = [
                    [os.path.normpath(os.path.join(os.path.relpath(site, env), row[0])),
                     row[2] if len(row) > 2 else ""]
                    for row in csv.reader(rows) if row and not row[0].endswith(".pyc")]
    return found
