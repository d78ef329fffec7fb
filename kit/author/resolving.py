"""What pip picks for each target that users have, a Python version on an architecture, from the
application's source, run by pip itself with a start's isolation: for kit/check.

A target's machine is as old as users' machines get: glibc 2.17, RHEL 7's. pip evaluates
environment markers against the Python that runs it, whatever --python-version says, so each
target is resolved by a Python of its version where this machine has one; the others are
resolved by the newest Python here, and their markers are not checked.
"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import zipfile

import making
from told import SetupFailed

OLDEST = (3, 6)
# The newest Python known when this was written; a newer one on this machine is a target too.
NEWEST = (3, 15)
# The architectures of the launcher's tarball.
ARCHES = ("x86_64", "aarch64", "armv7l")
GLIBC = (2, 17)
FLOOR_SYSTEM = "RHEL 7"
# The first pip that takes several --platform options as one target's tags; an older one takes
# the last of them only.
MANY_PLATFORMS = (20, 3)
PIP_TIME_LIMIT = 600
PROBE_TIME_LIMIT = 30

# What an interpreter tells of itself: its version, and the pip wheel that a start by it would
# use, which the kit chooses, and the pip installed for it, if any. Run with -I -B: nothing of
# the user's, and no compiled files left in kit/.
PROBE = r"""
import json, sys
found = {"version": list(sys.version_info[:2]), "implementation": sys.implementation.name}
sys.path.insert(0, sys.argv[1])
try:
    import making
    found["wheel"] = making.pip_wheel(json.loads(sys.argv[2]))
except BaseException as error:
    found["wheel_error"] = str(error)
try:
    import pip
    found["pip"] = pip.__version__
except BaseException:
    pass
sys.stdout.write("\n" + json.dumps(found) + "\n")
"""


def admits(versions, version):
    """Whether `versions`, as Requires-Python names them, take `version`, a tuple: the few
    clauses of PEP 440 that Requires-Python uses."""
    for clause in filter(None, (piece.strip() for piece in versions.split(","))):
        operator, wanted = re.match(r"(~=|===|==|!=|<=|>=|<|>)?\s*(.*)", clause).groups()
        operator = operator or "=="
        prefix = wanted.endswith(".*")
        bound = making.version_of(wanted[:-2] if prefix else wanted)
        if not bound:
            continue
        width = max(len(bound), len(version))
        have = version + (0,) * (width - len(version))
        bound_padded = bound + (0,) * (width - len(bound))
        if prefix:
            same = have[:len(bound)] == bound
            fits = same if operator == "==" else not same
        elif operator in ("==", "==="):
            fits = have == bound_padded
        elif operator == "!=":
            fits = have != bound_padded
        elif operator == ">=":
            fits = have >= bound_padded
        elif operator == "<=":
            fits = have <= bound_padded
        elif operator == ">":
            fits = have > bound_padded
        elif operator == "<":
            fits = have < bound_padded
        else:
            fits = have >= bound_padded and have[:len(bound) - 1] == bound[:-1]
        if not fits:
            return False
    return True


def platform_tags(arch):
    """The platform tags that pip accepts on `arch` with glibc 2.17, the most fitting first, as
    pip orders them: each manylinux_2_Y with its older name beside it, then linux_ARCH, which a
    user's own pip accepts too (a wheel built there)."""
    legacy = {(2, 17): "manylinux2014", (2, 12): "manylinux2010", (2, 5): "manylinux1"}
    # Older manylinux tags than 2.17 were made for x86 only.
    oldest = 5 if arch == "x86_64" else GLIBC[1]
    tags = []
    for minor in range(GLIBC[1], oldest - 1, -1):
        tags.append("manylinux_2_{}_{}".format(minor, arch))
        if (2, minor) in legacy:
            tags.append("{}_{}".format(legacy[2, minor], arch))
    return tags + ["linux_" + arch]


def abi(version):
    """CPython's ABI tag: before 3.8 its builds used pymalloc, which the tag names with an m."""
    return "cp{}{}{}".format(version[0], version[1], "m" if version < (3, 8) else "")


def supported(version, arch, platforms=None):
    """Every tag that a wheel may have to install on `version` on `arch`, as pip takes them, with
    the platform tags of glibc 2.17 or those given."""
    interpreter = "cp{}{}".format(*version)
    pythons = ["py{}{}".format(version[0], minor) for minor in range(version[1], -1, -1)]
    pythons.append("py{}".format(version[0]))
    tags = set()
    for platform in platforms or platform_tags(arch):
        tags.add((interpreter, abi(version), platform))
        tags.update(("cp{}{}".format(version[0], minor), "abi3", platform)
                    for minor in range(2, version[1] + 1))
        tags.add((interpreter, "none", platform))
        tags.update((python, "none", platform) for python in pythons)
    tags.add((interpreter, "none", "any"))
    tags.update((python, "none", "any") for python in pythons)
    return tags


class Wheel:
    """A wheel by its file's name: NAME-VERSION[-BUILD]-PYTHON-ABI-PLATFORM.whl, each tag a set
    that dots join."""

    def __init__(self, path):
        self.path = path
        self.file = os.path.basename(path)
        pieces = self.file[:-len(".whl")].split("-")
        if not self.file.endswith(".whl") or len(pieces) not in (5, 6):
            raise ValueError(self.file)
        self.name, self.version = making.normalized(pieces[0]), pieces[1]
        pythons, abis, platforms = (piece.split(".") for piece in pieces[-3:])
        self.platforms = set(platforms)
        self.tags = {(python, abi_, platform) for python in pythons for abi_ in abis
                     for platform in platforms}

    def fits(self, version, arch):
        return bool(self.tags & supported(version, arch))

    def is_pure(self):
        return self.platforms == {"any"}


def wheel_or_none(path):
    try:
        return Wheel(path)
    except ValueError:
        return None


def metadata(path):
    """A wheel's METADATA, as (field, value) pairs, and the names of its files."""
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        info = [name for name in names if name.count("/") == 1 and
                name.endswith(".dist-info/METADATA")]
        text = archive.read(info[0]).decode("utf-8", "replace") if info else ""
    fields = []
    for line in text.split("\n\n", 1)[0].splitlines():
        field, colon, value = line.partition(":")
        if colon and not line[:1].isspace():
            fields.append((field.strip().lower(), value.strip()))
    return fields, names


# The tags that pip learnt in each version of its own: an older pip takes a wheel of them for
# one it cannot install.
def pip_learnt(platform):
    if platform == "any" or platform.startswith("linux_"):
        return (0,)
    if platform.startswith("manylinux1_"):
        return (8, 1)
    if platform.startswith("manylinux2010_"):
        return (19, 0)
    if platform.startswith("manylinux2014_"):
        return (19, 3)
    return (20, 3)


def glibc_needed(platform):
    """The glibc that a manylinux_2_Y wheel needs, as (2, Y), or None."""
    found = re.match(r"manylinux_(\d+)_(\d+)_", platform)
    return (int(found.group(1)), int(found.group(2))) if found else None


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


def run(command, limit, **options):
    """The status and output, its error stream in it, of `command`, ended with all that it
    started if it takes longer than `limit` seconds (then the status is None)."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True,
                               universal_newlines=True, errors="replace", **options)
    try:
        output, _ = process.communicate(timeout=limit)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def probe(python, pip_options):
    """What `python` tells of itself, or None where it is no CPython 3 that runs."""
    start = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "start")
    try:
        status, output = run([python, "-I", "-B", "-c", PROBE, start, json.dumps(pip_options)],
                             PROBE_TIME_LIMIT)
        # Its last line: a Python may warn of something first.
        found = json.loads(output.strip().splitlines()[-1]) if status == 0 else None
    except (OSError, ValueError, IndexError):
        return None
    if not found or found.get("implementation") != "cpython" or found["version"][0] != 3:
        return None
    found["python"] = python
    return found


def find_runners(with_pythons, pip_options, work):
    """The Python of each version that this machine has, with the pip that a start by it would
    use where that takes several platforms, else the newest it has. Named ones come first."""
    candidates = []
    for python in list(with_pythons) + [sys.executable] + pythons_on_path():
        if os.path.realpath(python) not in [os.path.realpath(seen) for seen in candidates]:
            candidates.append(python)
    with concurrent.futures.ThreadPoolExecutor(max(1, len(candidates))) as pool:
        found = list(pool.map(lambda python: probe(python, pip_options), candidates))
    runners = {}
    for python, info in zip(candidates, found):
        if not info:
            if python in with_pythons:
                raise SetupFailed("--with-python names {}, which is no Python 3 that runs "
                                  "here: name a python3.X program.".format(python))
            continue
        version = tuple(info["version"])
        choices = []
        if info.get("wheel"):
            wheel = info["wheel"]
            choices.append((pip_version_of(wheel), "wheel", wheel))
        if info.get("pip"):
            choices.append((making.version_of(info["pip"]), "own", None))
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


def pip_version_of(wheel):
    return making.version_of(os.path.basename(wheel).split("-")[1])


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
            if making.is_whole(folder):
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
                if making.is_whole(folder):
                    return os.path.join(folder, "pip")
    raise SetupFailed("The check cannot unpack {} into the cache or the temporary folder. "
                      "Make room there, then check again.".format(wheel))


class Outcome:
    """What pip made of the requirements for one or more targets."""

    def __init__(self, status, output, files, runner):
        self.ok = status == 0
        self.timed_out = status is None
        self.output = output
        self.wheels = [Wheel(path) for path in files if path.endswith(".whl")]
        self.runner = runner


def resolve(runner, version, platforms, requirements, pip_options, work):
    """pip's download of the requirements for `version` with `platforms`, as a start's pip runs:
    isolated, from the application's folder, with the source that run.sh names."""
    download = tempfile.mkdtemp(prefix="download-", dir=work)
    env = tempfile.mkdtemp(prefix="env-", dir=work)
    command = runner.pip + ["download", "--isolated", "--disable-pip-version-check",
                            "-d", download, "--only-binary=:all:", "--implementation", "cp",
                            "--python-version", "{}{}".format(*version),
                            "--abi", abi(version)]
    for platform in platforms:
        command += ["--platform", platform]
    command += making.network_options() + pip_options + ["-r", requirements]
    try:
        with making.where_pip_builds(env, requirements, pip_options) as folder:
            status, output = run(command, PIP_TIME_LIMIT, env=making.pip_environment(),
                                 cwd=folder)
        files = sorted(os.path.join(download, name) for name in os.listdir(download))
    except SetupFailed as error:
        status, output, files = 1, "ERROR: {}\n".format(error), []
    finally:
        shutil.rmtree(env, ignore_errors=True)
    return Outcome(status, output, files, runner)


class Resolution:
    """What pip picked, or what it said, for each target: (version, arch) -> Outcome; and the
    versions whose markers were evaluated by another Python's pip."""

    def __init__(self):
        self.outcomes = {}
        self.markers_unchecked = set()
        self.unresolved = set()


def resolve_targets(versions, arches, runners, requirements, pip_options, work, jobs):
    """Each target Python in one pip run for all `arches`, where pip picks pure wheels alone, as
    they are the same on every architecture; one run for each architecture where it picks
    another. A Python that this machine lacks, or whose pip takes one platform only, is resolved
    by the newest Python that has a pip that takes several."""
    resolution = Resolution()
    many = [runner for runner in runners.values() if runner.takes_many_platforms()]
    newest = max(many, key=lambda runner: runner.version) if many else None
    every = [platform for arch in arches for platform in platform_tags(arch)]
    pending = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        def submit(kind, version, runner, platforms, arch=None):
            future = pool.submit(resolve, runner, version, platforms, requirements,
                                 pip_options, work)
            pending[future] = (kind, version, arch)

        def by_newest(version):
            if newest is None:
                resolution.unresolved.add(version)
                return
            if newest.version != version:
                resolution.markers_unchecked.add(version)
            submit("all", version, newest, every)

        for version in versions:
            runner = runners.get(version)
            if runner and runner.takes_many_platforms():
                submit("all", version, runner, every)
            elif runner:
                # An old pip can still say whether pure wheels alone fit, with its own markers.
                submit("pure", version, runner, ["any"])
            else:
                by_newest(version)
        while pending:
            done, _ = concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
            for future in done:
                kind, version, arch = pending.pop(future)
                outcome = future.result()
                if kind == "pure" and not outcome.ok:
                    by_newest(version)
                elif kind == "arch" or not outcome.ok or \
                        all(wheel.is_pure() for wheel in outcome.wheels):
                    for each in [arch] if kind == "arch" else arches:
                        resolution.outcomes[version, each] = outcome
                else:
                    for each in arches:
                        submit("arch", version, outcome.runner, platform_tags(each), each)
    return resolution


# What pip says of a requirement that it cannot meet, old pips without the ERROR: before it.
NOT_FOUND = re.compile(r"^\s*(?:ERROR: )?Could not find a version that satisfies the requirement "
                       r"(\S+)(.*?) \(from versions: ([^)]*)\)\s*$", re.M)
OTHER_PYTHON = re.compile(r"^(?:ERROR: )?Package '([^']+)' requires a different Python: \S+ not "
                          r"in '([^']*)'|^(\S+) requires Python '([^']*)' but the running Python",
                          re.M)
IGNORED = re.compile(r"Ignored the following versions that require a different python version: "
                     r"(.*)$", re.M)
CONFLICT = re.compile(r"^ERROR: (Cannot install .*|ResolutionImpossible.*)$", re.M)


class Failure:
    """Why pip could not resolve: `kind` is "missing" (no file fits the requirement), "python"
    (a file fits, its Requires-Python not), "network", "conflict" or "other"."""

    def __init__(self, outcome):
        output = outcome.output
        self.requirement = self.needed_by = self.versions = self.requires_python = None
        self.ignored = ""
        self.line = first_error(output)
        found = NOT_FOUND.search(output)
        python = OTHER_PYTHON.search(output)
        ignored = IGNORED.search(output)
        if outcome.timed_out:
            self.kind = "timeout"
        elif "Traceback (most recent call last)" in output and not output.startswith("ERROR: ") \
                and "\nERROR: " not in output:
            self.kind = "broken"
        elif making.NETWORK_ERRORS.search(output.encode()):
            self.kind = "network"
        elif python:
            self.kind = "python"
            self.requirement = python.group(1) or python.group(3)
            self.requires_python = python.group(2) or python.group(4)
        elif found:
            self.kind = "missing"
            self.requirement = found.group(1)
            parent = re.search(r"\(from ([^()]*?)(?:==[^()]*)?\)", found.group(2))
            if parent and not parent.group(1).startswith("-r "):
                self.needed_by = parent.group(1)
            self.versions = found.group(3).strip()
            if self.versions == "none":
                self.versions = ""
            self.ignored = ignored.group(1).strip() if ignored else ""
        elif CONFLICT.search(output):
            self.kind = "conflict"
        else:
            self.kind = "other"

    def name(self):
        return making.normalized(re.match(r"[A-Za-z0-9._-]*", self.requirement).group(0))


def first_error(output):
    for line in output.splitlines():
        if line.startswith("ERROR: "):
            return line[len("ERROR: "):].strip()
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    return lines[-1] if lines else "pip printed nothing"
