"""What pip picks for each target that users have, a Python version on an architecture, from the
application's source, run by pip itself with a start's isolation; and why, where it cannot.

pip evaluates environment markers against the Python that runs it, whatever --python-version
says, so each target is resolved by a Python of its version where this machine has one; the
others are resolved by the newest Python here, and their markers are not checked.
"""

import concurrent.futures
import os
import re
import shutil
import tempfile

import isolation
from build_folder import where_pip_builds
from causes import CERTIFICATE_ERRORS, NETWORK_ERRORS, pips_error
from commands import run
from inputs import FORMATS
from messages import SetupFailed
from network import Network
from releases import normalized
from wheels import Wheel, abi, platform_tags

PIP_TIME_LIMIT = 600


class Outcome:
    """What pip made of the requirements for one or more targets."""

    def __init__(self, status, output, files, runner):
        self.ok = status == 0
        self.timed_out = status is None
        self.output = output
        self.wheels = [Wheel(path) for path in files if path.endswith(".whl")]
        self.runner = runner


def resolve(runner, version, platforms, inputs, pip_source, work):
    """pip's download of the requirements for `version` with `platforms`, as a start's pip runs:
    with the user's network settings only, from the application's folder, with the source that
    run.sh names, but for its choice between wheels and sources, which --platform refuses."""
    download = tempfile.mkdtemp(prefix="download-", dir=work)
    env = tempfile.mkdtemp(prefix="env-", dir=work)
    network = Network(wheels_only(pip_source), runner.pip_version, runner.version)
    command = runner.pip + ["download"] + isolation.OPTIONS + [
        "-d", download, "--only-binary=:all:", "--implementation", "cp",
        "--python-version", "{}{}".format(*version), "--abi", abi(version)]
    for platform in platforms:
        command += ["--platform", platform]
    command += network.words + ["-r", inputs.requirements]
    try:
        with where_pip_builds(env, inputs) as folder, network:
            status, output = run(command, PIP_TIME_LIMIT,
                                 env=isolation.pip_environment(network), cwd=folder)
        files = sorted(os.path.join(download, name) for name in os.listdir(download))
    except SetupFailed as error:
        status, output, files = 1, "ERROR: {}\n".format(error), []
    finally:
        shutil.rmtree(env, ignore_errors=True)
    return Outcome(status, output, files, runner)


def wheels_only(pip_source):
    """`pip_source` without its options that choose between wheels and sources."""
    words, skip = [], False
    for word in pip_source:
        if skip:
            skip = False
        elif word in FORMATS:
            # --prefer-binary alone takes no value.
            skip = word != "--prefer-binary"
        elif word.split("=")[0] not in FORMATS:
            words.append(word)
    return words


class Resolution:
    """What pip picked, or what it said, for each target: (version, arch) -> Outcome; and the
    versions whose markers were evaluated by another Python's pip."""

    def __init__(self):
        self.outcomes = {}
        self.markers_unchecked = set()
        self.unresolved = set()


def resolve_targets(versions, arches, runners, inputs, pip_source, work, jobs):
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
            future = pool.submit(resolve, runner, version, platforms, inputs, pip_source, work)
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
    (a file fits, its Requires-Python not), "certificate", "network", "conflict" or "other"."""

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
        elif CERTIFICATE_ERRORS.search(output.encode()):
            self.kind = "certificate"
        elif NETWORK_ERRORS.search(output.encode()):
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
        return normalized(re.match(r"[A-Za-z0-9._-]*", self.requirement).group(0))


def first_error(output):
    return pips_error(output) or "pip printed nothing"
