"""The user's virtual environment for the application: found ready, or made anew.

Run by setup.sh as `python3 -I -S environment.py DATA LOG REQUIREMENTS [PIP-OPTION...]`, with the
install lock held and the application's folder as its working directory. It writes one line to
descriptor 3: "ready ENV" with the environment's real path, or "failed MESSAGE" with what to tell
the user. What pip prints goes to standard output, as it comes, and to LOG.

Python 3.6 and its standard library: the python3 of RHEL 7 and of Ubuntu 18.04.
"""

import errno
import fcntl
import os
import sys
import zlib

# Run as a program in isolated mode, whose path leaves out its own folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pip_inputs import inputs  # noqa: E402
from told import SetupFailed, no_room, say  # noqa: E402


def interpreter():
    """The interpreter, by the real path of its program and its version: a Python upgraded in
    place keeps its environments, another Python gets its own."""
    program = os.path.realpath(sys.executable)
    version = "{}.{}".format(*sys.version_info[:2])
    return program, version


def environment_name(program, version):
    digest = "{:08x}".format(zlib.crc32(program.encode()))
    return "python{}-{}".format(version, digest)


def first_missing(env):
    """The first file of a package installed in `env` that is no longer there as installed."""
    import json
    try:
        with open(os.path.join(env, "kit-record.json")) as file:
            recorded = json.load(file)
    except (OSError, ValueError):
        return os.path.join(env, "kit-record.json")
    for files in recorded.values():
        for name, size in files:
            path = os.path.join(env, name)
            if not os.path.isfile(path) or (size and os.path.getsize(path) != int(size)):
                return path
    return None


def ready(current, wanted):
    """The environment `current` names, if it is what `wanted` describes, made where it is."""
    env = os.path.realpath(current)
    try:
        with open(os.path.join(env, "kit-stamp.txt")) as file:
            made = file.read()
    except OSError:
        return None
    if made != wanted + "made at {}\n".format(env):
        return None
    if os.path.exists(os.path.join(env, "app-failed")):
        missing = first_missing(env)
        if missing:
            say("The environment in {} lacks {}, so it is made anew".format(env, missing))
            return None
    return env


def remove_unused(data):
    """The environments that no start uses: those that a newer one replaced, those that a start
    left half made, those of a Python that is gone, and the one of the kit before this one.
    Only while no application runs from any of them."""
    lock = os.open(os.path.join(data, "venv.lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(lock)
        return
    with os.fdopen(lock):
        names = os.listdir(data)
        links = [name for name in names if os.path.islink(os.path.join(data, name))]
        for name in links:
            made_with = made_by(os.path.join(data, name))
            if (made_with and not os.path.exists(made_with)) or name.startswith(".switching-"):
                os.unlink(os.path.join(data, name))
        kept = {os.readlink(os.path.join(data, name)) for name in os.listdir(data)
                if os.path.islink(os.path.join(data, name))}
        unused = [name for name in set(names) - set(links) - kept if name.startswith("python") or
                  os.path.exists(os.path.join(data, name, "made-from.txt"))]
        if unused:
            import shutil
        for name in unused:
            shutil.rmtree(os.path.join(data, name), ignore_errors=True)


def made_by(current):
    """The interpreter whose environment `current` names, from its stamp."""
    try:
        with open(os.path.join(current, "kit-stamp.txt")) as file:
            for line in file:
                if line.startswith("made with "):
                    return line[len("made with "):].rsplit(" ", 1)[0]
    except OSError:
        pass
    return None


def prepare(data, log_path, requirements, pip_options):
    program, version = interpreter()
    current = os.path.join(data, environment_name(program, version))
    try:
        wanted = inputs(requirements, pip_options)
    except OSError:
        raise SetupFailed("The application's folder, {}, lacks {}, or a file that it names. "
                          "Install the application again.".format(os.getcwd(), requirements))
    wanted += "pip options: {}\nmade with {} {}\n".format(" ".join(pip_options), program, version)
    env = ready(current, wanted)
    if not env:
        # Only where an environment is to be made: what it takes is most of a second start.
        from making import make
        env = make(data, current, wanted, log_path, requirements, pip_options)
    remove_unused(data)
    return env


def main():
    data, log_path, requirements = sys.argv[1:4]
    try:
        result = "ready " + prepare(data, log_path, requirements, sys.argv[4:])
    except SetupFailed as failure:
        result = "failed " + str(failure)
    except OSError as error:
        if error.errno not in (errno.ENOSPC, errno.EDQUOT):
            raise
        result = "failed " + str(no_room(data))
    with open(3, "w") as told:
        told.write(result + "\n")
    sys.exit(0 if result.startswith("ready") else 1)


if __name__ == "__main__":
    main()
