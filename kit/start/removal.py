"""The removal of the environments in a user's data folder that no start uses: those that a
newer one replaced, those that a start left half made, and those of a Python that is gone; each
only once nothing runs from it."""

import fcntl
import os

from stamp import made_by

# What a start holds while it uses an environment: its kit-in-use.lock, shared while its
# application runs, and its kit-compiling.lock while it is compiled.
LOCKS = ("kit-in-use.lock", "kit-compiling.lock")
# What setup.sh names the environment by, in the application's environment variables.
ENVIRONMENT_VARIABLE = b"LAUNCHER_KIT_ENVIRONMENT="


def is_of_this_machine(name):
    """Whether an environment, or its link, is this kind of machine's to remove: one of another
    kind may be in use on another machine, where this one cannot look."""
    words = name.split("-")
    return name.startswith("python") and len(words) == 3 and words[1] == os.uname().machine


def remove_unused(data, later=False):
    """Removes what no start uses, each folder first renamed out of the way; with `later`, the
    folders to remove are returned instead, for a process after the hand-over to remove."""
    names = os.listdir(data)
    links = [name for name in names if os.path.islink(os.path.join(data, name))]
    for name in links:
        made_with = made_by(os.path.join(data, name))
        if name.startswith(".switching-") or (is_of_this_machine(name) and made_with and
                                              not os.path.exists(made_with)):
            os.unlink(os.path.join(data, name))
    kept = {os.readlink(os.path.join(data, name)) for name in os.listdir(data)
            if os.path.islink(os.path.join(data, name))}
    unused = [name for name in sorted(set(names) - set(links) - kept) if is_of_this_machine(name)]
    # What a removal that was cut short left.
    doomed = [os.path.join(data, name) for name in names if name.startswith(".removing-")]
    if unused:
        running = environments_in_use(data)
        for name in unused:
            env = os.path.join(data, name)
            with free_of_starts([os.path.join(env, lock) for lock in LOCKS]) as free:
                if free and name not in running:
                    doomed.append(os.path.join(data, ".removing-" + name))
                    os.rename(env, doomed[-1])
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
