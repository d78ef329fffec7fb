"""The environment of this Python in a user's data folder: the link that names the one in use,
whether that one is ready, and the switch to another."""

import os
import sys
import zlib

from messages import kept_changed, made_anew, say
from stamp import TEXT, is_stamped, on_disk

# Marks an environment that the application failed in, which the next start checks.
APP_FAILED = "app-failed"
# Marks an environment whose modules are all compiled.
COMPILED = "kit-compiled"
# Every file that each package installed, with its size.
RECORD = "kit-record.json"
# Beside an environment, outside it, one for each machine that started from it: which machine,
# and by its time, when it last did.
STARTED = ".started-on-"


def interpreter():
    """The interpreter, by the real path of its program and its version: a Python upgraded in
    place keeps its environments, another Python gets its own."""
    program = os.path.realpath(sys.executable)
    version = "{}.{}".format(*sys.version_info[:2])
    return program, version


def link_name(program, version):
    """By architecture too: a home used from machines of two kinds keeps one of each."""
    return "python{}-{}-{:08x}".format(version, os.uname().machine,
                                       zlib.crc32(os.fsencode(program)))


def this_machine():
    """This machine's machine-id and host name: a machine-id is empty in some containers, and
    copied in cloned images. LAUNCHER_KIT_MACHINE_ID names another file for it, as the tests do
    for two machines on one home."""
    try:
        with open(os.environ.get("LAUNCHER_KIT_MACHINE_ID", "/etc/machine-id"), "rb") as file:
            machine_id = file.read().strip()
    except OSError:
        machine_id = b""
    return machine_id, os.fsencode(os.uname().nodename)


def machine_key(words):
    """A machine's name in a record's: a host name may hold any character."""
    return "".join("{:08x}".format(zlib.crc32(word)) for word in words)


def record_start(env):
    """Records that this machine starts from `env`, for a start on another that shares the
    folder, which cannot see its processes."""
    words = this_machine()
    try:
        with open(env + STARTED + machine_key(words), "wb") as file:
            file.write(b" ".join(words) + b"\n")
    except OSError:
        # On a full disk the record is emptied, but still has the time; the start goes on.
        pass


def damage(env):
    """What the packages installed in `env` lost: the first file that is gone, or changed in a
    way that breaks its import, with what was found of it ("gone", "emptied", "changed"), or
    None; and the files that differ otherwise, which an application may change, as one that
    keeps its user's settings in its own package does."""
    import json
    try:
        with open(os.path.join(env, RECORD), **TEXT) as file:
            recorded = json.load(file)
    except (OSError, ValueError):
        return (os.path.join(env, RECORD), "gone"), []
    changed = []
    for files in recorded.values():
        for name, size in files:
            path = os.path.join(env, on_disk(name))
            if not os.path.isfile(path):
                return (path, "gone"), changed
            found = os.path.getsize(path)
            if not size or found == int(size):
                continue
            # A full disk leaves a file empty; no application rewrites a library that the
            # loader maps.
            if found == 0:
                return (path, "emptied"), changed
            if is_library(name):
                return (path, "changed"), changed
            changed.append(path)
    return None, changed


def is_library(name):
    base = os.path.basename(name)
    return base.endswith((".so", ".pyd")) or ".so." in base


def ready(current, wanted, log_path=None):
    """The environment that the link `current` names, if it is what `wanted` describes, made
    where it is, and, once the application failed in it, whole; a file that it changed is named
    in the log at `log_path`."""
    env = os.path.realpath(current)
    if not is_stamped(env, wanted):
        return None
    if os.path.exists(os.path.join(env, APP_FAILED)):
        broken, changed = damage(env)
        if broken:
            say(made_anew(env, *broken))
            return None
        if changed and log_path:
            with open(log_path, "a", **TEXT) as log:
                log.writelines(kept_changed(env, path) for path in changed)
    return env


def complete_but_not_switched_in(data, current, wanted):
    """An environment that a start made whole, of what `wanted` describes, but was killed before
    it could switch it in; or one that it replaced, which nothing failed in, made from what is
    wanted again. Switched in."""
    prefix = os.path.basename(current) + "."
    in_use = os.readlink(current) if os.path.islink(current) else None
    for name in sorted(os.listdir(data)):
        env = os.path.join(data, name)
        if (name.startswith(prefix) and name != in_use and is_stamped(env, wanted) and
                not os.path.exists(os.path.join(env, APP_FAILED))):
            switch(current, env)
            return env
    return None


def switch(current, env):
    """Makes the link `current` name `env`, in one step: by its name where it lies beside it."""
    link = os.path.join(os.path.dirname(current), ".switching-{}".format(os.getpid()))
    if os.path.lexists(link):
        os.unlink(link)
    beside = os.path.dirname(env) == os.path.dirname(current)
    os.symlink(os.path.basename(env) if beside else env, link)
    os.replace(link, current)
