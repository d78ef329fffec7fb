"""The Pythons of this machine that resolve the requirements, each with the pip that a start of
the folder by it would use, or, where that cannot resolve for every architecture at once, the
newest pip that it has."""

import concurrent.futures
import os
import re
import shutil
import sys
import tempfile
import threading
import zipfile

from findings import CheckFailed
from own_kit import probe
from releases import version_of
from shared_pip import is_whole, version_of_pip

# The first pip that takes several --platform options as one target's tags; an older one takes
# the last of them only.
MANY_PLATFORMS = (20, 3)


def pythons_on_path():
    """Each python3.N on the PATH, the first of each name."""
    found = {}
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        try:
            names = os.listdir(folder or ".")
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if re.match(r"python3\.\d+$", name) and name not in found and \
                    os.access(path, os.X_OK) and os.path.isfile(path):
                found[name] = path
    return sorted(found.values())


class Runner:
    """A Python of this machine, and the pip that it resolves with."""

    def __init__(self, python, version, pip, pip_version, wheel):
        self.python = python
        self.version = version
        # The command that runs pip: a pip unpacked from `wheel`, or the Python's own.
        self.pip = pip
        self.pip_version = pip_version
        self.wheel = wheel

    def takes_many_platforms(self):
        return self.pip_version >= MANY_PLATFORMS


def find_runners(with_pythons, pip_source, work):
    """The Python of each version that this machine has, with the pip that a start by it would
    use where that takes several platforms, else the newest it has. Named ones come first."""
    candidates = []
    for python in list(with_pythons) + [sys.executable] + pythons_on_path():
        if os.path.realpath(python) not in [os.path.realpath(seen) for seen in candidates]:
            candidates.append(python)
    with concurrent.futures.ThreadPoolExecutor(max(1, len(candidates))) as pool:
        found = list(pool.map(lambda python: probe(python, pip_source), candidates))
    runners = {}
    for python, info in zip(candidates, found):
        if not info:
            if python in with_pythons:
                raise CheckFailed("--with-python names {}, which is no Python 3 that runs "
                                  "here: name a python3.X program.".format(python))
            continue
        version = tuple(info["version"])
        choices = []
        if info.get("wheel"):
            wheel = info["wheel"]
            choices.append((version_of_pip(wheel), "wheel", wheel))
        if info.get("pip"):
            choices.append((version_of(info["pip"]), "own", None))
        if not choices:
            continue
        # A start's own pip where it can resolve for every architecture at once.
        new = [choice for choice in choices if choice[0] >= MANY_PLATFORMS]
        pip_version, kind, wheel = new[0] if new else max(choices)
        pip = [python, "-I", unpacked(wheel, work)] if kind == "wheel" else \
            [python, "-I", "-m", "pip"]
        runner = Runner(python, version, pip, pip_version, wheel)
        held = runners.get(version)
        if held is None or (runner.takes_many_platforms() and not held.takes_many_platforms()):
            runners[version] = runner
    return runners


unpacking = threading.Lock()


def cache_folder():
    """Where the check keeps what it unpacked, for its next run: the user's cache."""
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not cache.startswith("/"):
        cache = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "launcher-kit-check")


def unpacked(wheel, work):
    """pip unpacked from its wheel, which then keeps what it compiled, as a start does: run
    from the wheel, it would compile itself at every run. Unpacked once into the user's cache,
    or, where that cannot be written, into the check's own folder."""
    name = os.path.basename(wheel)[:-len(".whl")]
    with unpacking:
        for top in (os.path.join(cache_folder(), "pip"), os.path.join(work, "pip")):
            folder = os.path.join(top, name)
            if is_whole(folder):
                return os.path.join(folder, "pip")
            fresh = None
            try:
                os.makedirs(top, exist_ok=True)
                fresh = tempfile.mkdtemp(prefix=".unpacking-", dir=top)
                zipfile.ZipFile(wheel).extractall(fresh)
                if os.path.isdir(folder):
                    shutil.rmtree(folder, ignore_errors=True)
                os.rename(fresh, folder)
                return os.path.join(folder, "pip")
            except OSError:
                if fresh:
                    shutil.rmtree(fresh, ignore_errors=True)
                # Another check may have unpacked it meanwhile.
                if is_whole(folder):
                    return os.path.join(folder, "pip")
    raise CheckFailed("The check cannot unpack {} into the cache or the temporary folder. "
                      "Make room there, then check again.".format(wheel))
