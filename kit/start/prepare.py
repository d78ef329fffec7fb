"""The start's Python part: the user's environment for this Python, found ready or made anew.

Run by setup.sh as `python3 -I -S -B prepare.py DATA LOG`, with the install lock held, the
application's folder as its working directory, and run.sh's settings on descriptor 4, as
settings.sh writes them. It writes one line to descriptor 3: "ready ENV" with the environment's
real path, or "failed MESSAGE" with what to tell the user, made safe to show. What pip prints
goes to standard output, as it comes, and to LOG.

A start reads what pip reads once, and passes it on; it imports what makes or removes an
environment only where there is one to make or remove, as every module is compiled at every
start.

Python 3.6 and its standard library: the python3 of RHEL 7 and of Ubuntu 18.04.
"""

import errno
import os
import signal
import sys

# Run as a program in isolated mode, whose path leaves out its own folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import environments  # noqa: E402
import messages  # noqa: E402
import stamp  # noqa: E402
from inputs import Inputs  # noqa: E402
from settings import Settings  # noqa: E402

SETTINGS = 4
ANSWER = 3
# The kit's own files in its data folder, beside the environments.
OWN_FILES = ("pip", "install.lock")


def prepare(data, log_path, settings):
    # A later kit takes over the folders that a released kit before it left here, before anything
    # reads them (docs/kit-design.md, "A later kit").
    requirements, pip_source = settings.word("requirements"), settings.words("pip_source")
    try:
        inputs = Inputs.read(requirements, pip_source)
    except PermissionError as error:
        raise messages.unreadable(error.filename)
    except OSError:
        raise messages.requirements_missing(os.getcwd(), requirements)
    program, version = environments.interpreter()
    wanted = stamp.wanted(inputs, pip_source, program, version)
    current = os.path.join(data, environments.link_name(program, version))
    env = (environments.ready(current, wanted, log_path) or
           environments.complete_but_not_switched_in(data, current, wanted))
    if not env:
        import making
        import removal
        # What a killed start left goes before the room for a new one is counted.
        removal.remove_unused(data)
        env = making.make(data, current, wanted, inputs, log_path, pip_source)
        environments.switch(current, env)
    environments.record_start(env)
    # Removing a large environment takes a good part of a second, which the user need not wait.
    doomed = []
    in_use = os.readlink(current)
    others = {name for name in os.listdir(data)
              if not name.startswith(in_use + environments.STARTED)}
    if others - {os.path.basename(current), in_use} - set(OWN_FILES):
        import removal
        doomed = removal.remove_unused(data, later=True)
    if not os.path.exists(os.path.join(env, environments.COMPILED)):
        from compiling import start_compiling
        doomed = start_compiling(env, log_path, doomed)
    if doomed:
        import removal
        removal.remove(doomed)
    return env


def log_fault(log_path):
    """A fault of the kit's own, with its traceback, at the end of the log that the user is
    asked to send."""
    import time
    import traceback
    try:
        with open(log_path, "a", **stamp.TEXT) as log:
            log.write(messages.own_fault(time.strftime("%Y-%m-%d %H:%M:%S")))
            traceback.print_exc(file=log)
    except OSError:
        pass


def ended(number, frame):
    """A logout, a kill or a Ctrl-C: what the start half made goes, as on any failure, and the
    status tells setup.sh that the start was asked to end. Python's own Ctrl-C would print a
    traceback."""
    sys.exit(128 + number)


def main():
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, ended)
    data, log_path = sys.argv[1:3]
    # As every path that the kit stores and compares: where it was made, what runs from it.
    data = os.path.realpath(data)
    try:
        with open(SETTINGS, "rb") as stream:
            settings = Settings(stream.read())
        result = b"ready " + os.fsencode(prepare(data, log_path, settings))
    except messages.SetupFailed as failure:
        result = b"failed " + messages.shown(str(failure))
    except OSError as error:
        if error.errno not in (errno.ENOSPC, errno.EDQUOT):
            log_fault(log_path)
            raise
        result = b"failed " + messages.shown(str(messages.no_room(data)))
    except Exception:
        log_fault(log_path)
        raise
    with open(ANSWER, "wb") as told:
        told.write(result + b"\n")
    sys.exit(0 if result.startswith(b"ready") else 1)


if __name__ == "__main__":
    main()
