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
import re
import signal
import sys
import zlib

# Run as a program in isolated mode, whose path leaves out its own folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pip_inputs import inputs  # noqa: E402
from stamp import STAMP, TEXT, is_stamped, on_disk  # noqa: E402
from told import SetupFailed, no_room, say, shown, unreadable  # noqa: E402


def interpreter():
    """The interpreter, by the real path of its program and its version: a Python upgraded in
    place keeps its environments, another Python gets its own."""
    program = os.path.realpath(sys.executable)
    version = "{}.{}".format(*sys.version_info[:2])
    return program, version


def environment_name(program, version):
    """By architecture too: a home used from machines of two kinds keeps one of each."""
    return "python{}-{}-{:08x}".format(version, os.uname().machine,
                                       zlib.crc32(os.fsencode(program)))


def former_name(program, version):
    """The name that the kit before this one gave the environment, of one machine's kind."""
    return "python{}-{:08x}".format(version, zlib.crc32(os.fsencode(program)))


def is_former(name):
    """Whether an environment, or its link, is named as the kit before this one named them."""
    return name.startswith("python") and len(name.split("-")) == 2


def is_of_this_machine(name):
    """Whether an environment, or its link, is this kind of machine's to remove: one of another
    kind may be in use on another machine, where this one cannot look."""
    words = name.split("-")
    return is_former(name) or (name.startswith("python") and len(words) == 3 and
                               words[1] == os.uname().machine)


def first_missing(env):
    """The first file of a package installed in `env` that is no longer there as installed."""
    import json
    try:
        with open(os.path.join(env, "kit-record.json"), **TEXT) as file:
            recorded = json.load(file)
    except (OSError, ValueError):
        return os.path.join(env, "kit-record.json")
    for files in recorded.values():
        for name, size in files:
            path = os.path.join(env, on_disk(name))
            if not os.path.isfile(path) or (size and os.path.getsize(path) != int(size)):
                return path
    return None


def ready(current, wanted):
    """The environment `current` names, if it is what `wanted` describes, made where it is."""
    env = os.path.realpath(current)
    if not is_stamped(env, wanted):
        return None
    if os.path.exists(os.path.join(env, "app-failed")):
        missing = first_missing(env)
        if missing:
            say("The environment in {} lacks {}, so it is made anew".format(env, missing))
            return None
    return env


def remove_unused(data, later=False):
    """The environments that no start uses: those that a newer one replaced, those that a start
    left half made, those of a Python that is gone, and the one of the kit before this one.
    Only those that nothing runs from. Each is first renamed out of the way; with `later`, the
    folders to remove are returned, for a process after the hand-over to remove."""
    names = os.listdir(data)
    links = [name for name in names if os.path.islink(os.path.join(data, name))]
    for name in links:
        made_with = made_by(os.path.join(data, name))
        if name.startswith(".switching-") or (is_of_this_machine(name) and made_with and
                                              not os.path.exists(made_with)):
            os.unlink(os.path.join(data, name))
    kept = {os.readlink(os.path.join(data, name)) for name in os.listdir(data)
            if os.path.islink(os.path.join(data, name))}
    unused = [name for name in sorted(set(names) - set(links) - kept)
              if is_of_this_machine(name) or
              os.path.exists(os.path.join(data, name, "made-from.txt"))]
    # What a removal that was cut short left.
    doomed = [os.path.join(data, name) for name in names if name.startswith(".removing-")]
    if unused:
        running = environments_in_use(data)
        for name in unused:
            with free_of_starts(locks_of(data, name)) as free:
                if free and name not in running:
                    doomed.append(os.path.join(data, ".removing-" + name))
                    os.rename(os.path.join(data, name), doomed[-1])
        remove_former_lock(data)
    if later:
        return doomed
    remove(doomed)
    return []


def remove(folders):
    if folders:
        import shutil
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


class free_of_starts:
    """Whether no start holds any of the locks `paths`, of those that are there; held until the
    environment is gone."""

    def __init__(self, paths):
        self.locks = []
        for path in paths:
            try:
                self.locks.append(os.open(path, os.O_RDWR | os.O_CLOEXEC))
            except OSError:
                pass

    def __enter__(self):
        try:
            for lock in self.locks:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError:
            return False

    def __exit__(self, *exception):
        for lock in self.locks:
            os.close(lock)


def locks_of(data, name):
    """What a start holds while it uses an environment: its kit-in-use.lock, shared while its
    application runs, and its kit-compiling.lock while it is compiled; the kit before this one
    held venv.lock shared while any of its applications ran."""
    env = os.path.join(data, name)
    locks = [os.path.join(env, "kit-in-use.lock"), os.path.join(env, "kit-compiling.lock")]
    if is_former(name):
        locks.append(os.path.join(data, "venv.lock"))
    return locks


def remove_former_lock(data):
    """The kit before this one's venv.lock, once no environment of its naming is left."""
    lock = os.path.join(data, "venv.lock")
    if os.path.exists(lock) and not any(is_former(name) for name in os.listdir(data)):
        with free_of_starts([lock]) as free:
            if free:
                os.unlink(lock)


# What setup.sh names the environment by, in the application's environment variables.
ENVIRONMENT_VARIABLE = b"LAUNCHER_KIT_ENVIRONMENT="


def environments_in_use(data):
    """The folders in `data` that a process of this machine was started from: one that a word of
    its command line lies in, as the environment's Python and a program that it forked, or one
    that its environment variables name, as every program that the application started and that
    kept them."""
    prefix = os.fsencode(os.path.join(data, ""))
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/{}/{}".format(pid, part), "rb") as file:
                    words = file.read().split(b"\0")
            except OSError:
                # Ended meanwhile, or another user's.
                continue
            if part == "environ":
                words = [word[len(ENVIRONMENT_VARIABLE):] for word in words
                         if word.startswith(ENVIRONMENT_VARIABLE)]
            found.update(os.fsdecode(word[len(prefix):].split(b"/", 1)[0]) for word in words
                         if word.startswith(prefix))
    return found


def made_by(current):
    """The interpreter whose environment `current` names, from its stamp."""
    try:
        with open(os.path.join(current, STAMP), "rb") as file:
            for line in file:
                if line.startswith(b"made with "):
                    return os.fsdecode(line[len(b"made with "):].rsplit(b" ", 1)[0])
    except OSError:
        pass
    return None


def prepare(data, earlier, log_path, requirements, pip_options):
    program, version = interpreter()
    current = os.path.join(data, environment_name(program, version))
    try:
        wanted = inputs(requirements, pip_options)
    except PermissionError as error:
        raise unreadable(error.filename)
    except OSError:
        raise SetupFailed("The application's folder, {}, lacks {}, or a file that it names. "
                          "Install the application again.".format(os.getcwd(), requirements))
    wanted += "pip options: {}\nmade with {} {}\n".format(" ".join(pip_options), program, version)
    # A start of a kit before this one, which takes only that folder's lock, may be installing.
    with free_of_starts([os.path.join(earlier, "install.lock")] if earlier else []) as free:
        earlier_free = free and earlier and os.path.isdir(earlier)
        env = (ready(current, wanted) or (earlier_free and taken_over(current, earlier, wanted)) or
               complete_but_not_switched_in(data, current, wanted))
        if not env:
            # What a killed start left goes before the room for a new one is counted.
            remove_unused(data)
            # Only where an environment is to be made: what it takes is most of a second start.
            from making import make
            env = make(data, current, wanted, log_path, requirements, pip_options)
            switch(current, env)
        # Removing a large environment takes a good part of a second, which the user need not
        # wait.
        doomed = remove_unused(data, later=True)
        try:
            if earlier_free:
                doomed += tidy_earlier(earlier, data, log_path)
        except OSError:
            # What the kits before left stays until a start can remove it: this one goes on.
            pass
    if not os.path.exists(os.path.join(env, "kit-compiled")):
        from compiling import start_compiling
        doomed = start_compiling(env, log_path, doomed)
    remove(doomed)
    return env


# This kit keeps its files in a folder of its own, KIT_FOLDER/APP_ID in the user's data folder.
# The kits before this one kept them in the application's own, APP_ID, beside its files.
KIT_FOLDER = "launcher-kit"
# The environments that a kit made, as folders; links and lock files are named otherwise.
ENVIRONMENT_FOLDER = re.compile(r"^python[0-9]+\.[0-9]+-([^-]+-)?[0-9a-f]{8}\.[^-]+$")
# The application's logs that a kit wrote: app-DATE-TIME-PID.log.
APPLICATION_LOG = re.compile(r"^app-[0-9]{8}-[0-9]{6}-[0-9]+\.log$")


def earlier_folder(folder):
    """The application's own folder beside the kit's KIT_FOLDER/APP_ID `folder`, as setup.sh
    names it, where the kits before this one kept their files; by its real path, as they
    stored theirs."""
    kits, app_id = os.path.split(os.path.normpath(folder))
    if os.path.basename(kits) != KIT_FOLDER:
        return None
    earlier = os.path.realpath(os.path.join(os.path.dirname(kits), app_id))
    return None if earlier == os.path.realpath(folder) else earlier


def taken_over(current, earlier, wanted):
    """The environment that a kit before this one made and named in `earlier`, if it is what
    `wanted` describes: an update of the kit costs no install, and needs no network, and an
    application that runs from it goes on. It stays where it is, as an environment cannot move.
    The kit before the last named environments alike on every kind of machine: one whose
    packages were built for another kind is not this machine's."""
    program, version = interpreter()
    for name in (environment_name(program, version), former_name(program, version)):
        link = os.path.join(earlier, name)
        env = os.path.islink(link) and ready(link, wanted)
        if env and (not is_former(name) or is_for_this_machine(env)):
            switch(current, env)
            return env
    return None


def tidy_earlier(earlier, data, log_path):
    """What the kits before this one left of this machine's in the application's folders, once
    it is plain that one was there: an environment of theirs, which an application's own files
    never look like. Their links, their pips and their logs, which go into the kit's folder, at
    once; the folders to remove of each environment that this kit did not take over, or no
    longer uses, and that nothing runs from. The application's own files stay, and so does
    install.lock, on which a start of theirs may wait."""
    names = os.listdir(earlier)
    if not any(ENVIRONMENT_FOLDER.match(name) and
               os.path.isfile(os.path.join(earlier, name, "pyvenv.cfg")) or
               name.startswith(".removing-python") for name in names):
        return []
    for name in names:
        path = os.path.join(earlier, name)
        if os.path.islink(path) and (name.startswith(".switching-") or is_of_this_machine(name)) \
                and ENVIRONMENT_FOLDER.match(os.path.basename(os.readlink(path))):
            os.unlink(path)
    kept = {os.path.realpath(os.path.join(data, name)) for name in os.listdir(data)
            if os.path.islink(os.path.join(data, name))}
    doomed = [os.path.join(earlier, name) for name in names
              if name.startswith((".removing-python", ".removing-pip"))]
    unused = [name for name in names if ENVIRONMENT_FOLDER.match(name) and
              is_of_this_machine(name) and os.path.join(earlier, name) not in kept]
    running = environments_in_use(earlier) if unused else set()
    for name in unused:
        with free_of_starts(locks_of(earlier, name)) as free:
            if free and name not in running:
                doomed.append(os.path.join(earlier, ".removing-" + name))
                os.rename(os.path.join(earlier, name), doomed[-1])
    pips = os.path.join(earlier, "pip")
    if os.path.isdir(pips) and all(name.startswith(("pip-", ".unpacking-"))
                                   for name in os.listdir(pips)):
        doomed.append(os.path.join(earlier, ".removing-pip"))
        os.rename(pips, doomed[-1])
    remove_former_lock(earlier)
    take_earlier_logs(log_path)
    return doomed


def take_earlier_logs(log_path):
    """The logs that the kits before this one wrote in the application's own state folder, moved
    into the kit's; an install's log that a newer one replaced goes."""
    state = os.path.dirname(log_path)
    earlier = earlier_folder(state)
    if not earlier or not os.path.isdir(earlier):
        return
    for name in os.listdir(earlier):
        if name == "install.log" and os.path.exists(log_path):
            os.unlink(os.path.join(earlier, name))
        elif name == "install.log" or APPLICATION_LOG.match(name):
            os.rename(os.path.join(earlier, name), os.path.join(state, name))


def is_for_this_machine(env):
    """Whether each package's wheel in `env` fits any machine, or this kind."""
    import glob
    machine = os.uname().machine
    for wheel in glob.glob(os.path.join(env, "lib*", "python*", "site-packages", "*.dist-info",
                                        "WHEEL")):
        with open(wheel, encoding="utf-8", errors="replace") as file:
            for line in file:
                if line.startswith("Tag:") and not (line.rstrip().endswith("-any") or
                                                    machine in line):
                    return False
    return True


def complete_but_not_switched_in(data, current, wanted):
    """An environment that a start made whole, of what `wanted` describes, but was killed before
    it could switch it in; or one that it replaced, which nothing failed in, made from what is
    wanted again."""
    prefix = os.path.basename(current) + "."
    in_use = os.readlink(current) if os.path.islink(current) else None
    for name in sorted(os.listdir(data)):
        env = os.path.join(data, name)
        if (name.startswith(prefix) and name != in_use and is_stamped(env, wanted) and
                not os.path.exists(os.path.join(env, "app-failed"))):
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


def log_fault(log_path):
    """A fault of the kit's own, with its traceback, at the end of the log that the user is
    asked to send."""
    import time
    import traceback
    try:
        with open(log_path, "a", **TEXT) as log:
            log.write("\nSetup's own fault, at {}:\n".format(time.strftime("%Y-%m-%d %H:%M:%S")))
            traceback.print_exc(file=log)
    except OSError:
        pass


def ended(number, frame):
    """A logout or a kill: what the start half made goes, as on any failure."""
    sys.exit(128 + number)


def main():
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, ended)
    data, log_path, requirements = sys.argv[1:4]
    earlier = earlier_folder(data)
    # As every path that the kit stores and compares: where it was made, what runs from it.
    data = os.path.realpath(data)
    try:
        result = b"ready " + os.fsencode(prepare(data, earlier, log_path, requirements,
                                                 sys.argv[4:]))
    except SetupFailed as failure:
        result = b"failed " + shown(str(failure))
    except OSError as error:
        if error.errno not in (errno.ENOSPC, errno.EDQUOT):
            log_fault(log_path)
            raise
        result = b"failed " + shown(str(no_room(data)))
    except Exception:
        log_fault(log_path)
        raise
    with open(3, "wb") as told:
        told.write(result + b"\n")
    sys.exit(0 if result.startswith(b"ready") else 1)


if __name__ == "__main__":
    main()
