"""The removal of the environments in a user's data folder that no start uses: those that a
newer one replaced, those that a start left half made, and those of a Python that is gone; each
only on evidence that nothing uses it, on this machine or on another that shares the folder."""

import fcntl
import os
import time

from environments import STARTED, machine_key, this_machine
from stamp import STAMP, made_by

# What a start holds while it uses an environment: its kit-in-use.lock, shared while its
# application runs, which the application and what it leaves keep, and its kit-compiling.lock
# while it is compiled.
LOCKS = ("kit-in-use.lock", "kit-compiling.lock")
# What setup.sh names the environment by, in the application's environment variables.
ENVIRONMENT_VARIABLE = b"LAUNCHER_KIT_ENVIRONMENT="
# How long after its last start an environment is kept where a process may use it unseen, and
# after another machine's last start: a desktop session, and the helpers that an application
# leaves in it, rarely outlive a week, and the cost is one environment's room for that week.
KEPT_FOR = 7 * 24 * 3600
# How far the clocks of two machines, or of a machine and its file server, may differ.
CLOCKS_APART = 600
# A process that /proc does not show, which may have started at any time.
ANY_TIME = float("inf")


def is_of_this_machine(name):
    """Whether an environment, or its link, is this kind of machine's to remove: one of another
    kind may be in use on another machine, where this one cannot look."""
    words = name.split("-")
    return name.startswith("python") and len(words) == 3 and words[1] == os.uname().machine


def remove_unused(data, later=False):
    """Removes what no start uses, each folder first renamed out of the way; with `later`, the
    folders to remove are returned instead, for a process after the hand-over to remove."""
    names = os.listdir(data)
    starts = Starts(data, names)
    links = [name for name in names if os.path.islink(os.path.join(data, name))]
    for name in links:
        made_with = made_by(os.path.join(data, name))
        if name.startswith(".switching-") or (
                is_of_this_machine(name) and made_with and not os.path.exists(made_with) and
                not starts.elsewhere(os.readlink(os.path.join(data, name)))):
            os.unlink(os.path.join(data, name))
    kept = {os.readlink(os.path.join(data, name)) for name in os.listdir(data)
            if os.path.islink(os.path.join(data, name))}
    unused = [name for name in sorted(set(names) - set(links) - kept - starts.records)
              if is_of_this_machine(name)]
    # What a removal that was cut short left.
    doomed = [os.path.join(data, name) for name in names if name.startswith(".removing-")]
    # Each with the time from which a process that cannot be seen may use it, where a start of
    # this machine used it lately.
    undecided = {name: made_at(os.path.join(data, name)) - CLOCKS_APART
                 if starts.here(name) else None
                 for name in unused if not starts.elsewhere(name)}
    used = in_use(data, undecided) if undecided else set()
    for name in sorted(set(undecided) - used):
        env = os.path.join(data, name)
        with free_of_starts([os.path.join(env, lock) for lock in LOCKS]) as free:
            if free:
                doomed.append(os.path.join(data, ".removing-" + name))
                os.rename(env, doomed[-1])
    starts.forget_all_but(set(os.listdir(data)))
    if later:
        return doomed
    remove(doomed)
    return []


def remove(folders):
    if folders:
        import shutil
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


class Starts:
    """The records beside the environments in `data` of the machines that started from them,
    each by the time it was last written."""

    def __init__(self, data, names):
        self.data = data
        self.records = {name for name in names if STARTED in name}
        self.now = time.time()
        self.this_machine = machine_key(this_machine())

    def last(self, env):
        """When each machine last started from `env`, by its key."""
        found = {}
        for name in self.records:
            if name.startswith(env + STARTED):
                try:
                    found[name[len(env + STARTED):]] = os.stat(
                        os.path.join(self.data, name)).st_mtime
                except OSError:
                    pass
        return found

    def recent(self, env):
        return {machine for machine, at in self.last(env).items()
                if self.now - at < KEPT_FOR}

    def elsewhere(self, env):
        """Whether another machine started from `env` lately, whose processes this one cannot
        see."""
        return bool(self.recent(env) - {self.this_machine})

    def here(self, env):
        return self.this_machine in self.recent(env)

    def forget_all_but(self, names):
        """Removes the records of environments that are gone, as they were removed."""
        for name in self.records:
            if name.split(STARTED, 1)[0] not in names:
                try:
                    os.unlink(os.path.join(self.data, name))
                except OSError:
                    pass


def made_at(env):
    """When `env` was made: its stamp's time, or, for one half made, its own."""
    try:
        return os.stat(os.path.join(env, STAMP)).st_mtime
    except OSError:
        return os.stat(env).st_mtime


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


def in_use(data, undecided):
    """Those of the environments `undecided` in `data` that a process of this machine may use:
    one that it is seen to use, or, for one that a start used lately, one of this user's that
    cannot be seen into and started after the time given with it. The look ends once it has
    kept them all."""
    prefix = os.fsencode(os.path.join(data, ""))
    since = {name: at for name, at in undecided.items() if at is not None}
    try:
        pids = [pid for pid in os.listdir("/proc") if pid.isdigit()]
    except OSError:
        pids = []
    # Where /proc hides processes, or is not this process's, as where none is mounted, any of
    # them may have started at any time.
    if str(os.getpid()) not in pids:
        return set(since)
    kept = set(since) if hides_processes() else set()
    for pid in pids:
        if len(kept) == len(undecided):
            break
        used = what_process_uses("/proc/" + pid, prefix)
        if used is None:
            started = started_at("/proc/" + pid)
            kept.update(name for name, at in since.items() if started >= at)
        else:
            kept.update(name for name in (os.fsdecode(path[len(prefix):].split(b"/", 1)[0])
                                          for path in used) if name in undecided)
    return kept


def what_process_uses(folder, prefix):
    """The paths below `prefix` that the process of `folder` in /proc is seen to use: a word of
    its command line, as of a program of the environment, the variable that names it, a file
    that it maps, as a module of a package, or one that it holds open. None where it is this
    user's and shows none, but its environment block cannot be read, or was written over, as
    setproctitle does."""
    words = read_or_none(folder + "/cmdline") or b""
    used = [word for word in words.split(b"\0") if word.startswith(prefix)]
    if used:
        return used
    block = read_or_none(folder + "/environ")
    if block is None:
        return None if is_this_users(folder) else []
    used = [word[len(ENVIRONMENT_VARIABLE):] for word in block.split(b"\0")
            if word.startswith(ENVIRONMENT_VARIABLE + prefix)]
    if used or not words:
        # A kernel's thread, or a process that has ended, maps nothing.
        return used
    used = mapped_or_open(folder, prefix)
    if used is None or (not used and block and b"=" not in block):
        return None if is_this_users(folder) else []
    return used


def mapped_or_open(folder, prefix):
    """The files below `prefix` that the process of `folder` maps or holds open; None where it
    may not be looked at."""
    maps = read_or_none(folder + "/maps")
    if maps is None:
        return None
    if prefix in maps:
        # Each line's sixth field, where it has one, is the file mapped.
        paths = (line.split(None, 5)[5:] for line in maps.split(b"\n"))
        return [path[0] for path in paths if path and path[0].startswith(prefix)]
    try:
        descriptors = os.listdir(folder + "/fd")
    except PermissionError:
        return None
    except OSError:
        return []
    held = []
    for fd in descriptors:
        try:
            held.append(os.readlink(os.fsencode(folder + "/fd/" + fd)))
        except OSError:
            pass
    return [path for path in held if path.startswith(prefix)]


def read_or_none(path):
    """What the file of a process holds, empty once it has ended; None where it may not be
    read."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except PermissionError:
        return None
    except OSError:
        return b""


def is_this_users(folder):
    """Whether the process of `folder` is this user's: its folder is root's where the process is
    not dumpable, and its status still tells whose it is; where that cannot be read, it may
    be."""
    uid = os.getuid()
    try:
        if os.stat(folder).st_uid == uid:
            return True
        status = read_or_none(folder + "/status")
    except OSError:
        return False
    if status is None:
        return True
    for line in status.split(b"\n"):
        if line.startswith(b"Uid:"):
            return str(uid).encode() in line.split()[1:3]
    return False


def started_at(folder):
    """When the process of `folder` started, as a time of the clock: ANY_TIME where that cannot
    be read, and never where it has ended."""
    try:
        with open(folder + "/stat", "rb") as file:
            ticks = int(file.read().rsplit(b") ", 1)[1].split()[19])
        with open("/proc/stat", "rb") as file:
            boot = next(int(line.split()[1]) for line in file if line.startswith(b"btime "))
    except (FileNotFoundError, ProcessLookupError):
        return -ANY_TIME
    except (OSError, IndexError, ValueError, StopIteration):
        return ANY_TIME
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def hides_processes():
    """Whether /proc is mounted to hide processes, with hidepid, from all but root: those of
    this user that are not dumpable among them."""
    if os.getuid() == 0:
        return False
    options = b""
    try:
        with open("/proc/self/mountinfo", "rb") as file:
            for line in file:
                mount, _, rest = line.partition(b" - ")
                if mount.split()[4:5] == [b"/proc"] and rest.startswith(b"proc "):
                    options = rest.split()[2]
    except (OSError, IndexError):
        return True
    hidepid = [option for option in options.split(b",") if option.startswith(b"hidepid=")]
    return bool(hidepid) and hidepid[-1] not in (b"hidepid=0", b"hidepid=off")
