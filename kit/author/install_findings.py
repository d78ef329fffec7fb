"""What the check says of pip's resolve on each target: each requirement that some users' starts
cannot install, named with those targets in few words, and with its fix."""

import glob
import os
import re

from inputs import ARCHIVES
import pinning
from releases import admits, normalized, version_of
from resolving import PIP_TIME_LIMIT, Failure
from runners import MANY_PLATFORMS
from wheels import (FLOOR_SYSTEM, GLIBC, Wheel, glibc_needed, metadata, pip_learnt, supported,
                    wheel_or_none)
from wording import described, dotted, few, listed, quoted, version_runs

# The pip that each old system's Python brings, which a start there uses: (pip, systems).
OLD_PIPS = {(3, 6): ("9", "RHEL 7 and Ubuntu 18.04"), (3, 7): ("18.1", "Debian 10"),
            (3, 8): ("20.0", "Ubuntu 20.04"), (3, 9): ("20.3", "Debian 11")}
# The last pip for Python 3.6, which knows every tag, and runs on 3.6 to 3.10.
PIP_FOR_OLD = "21.3.1"
# Markers that pip evaluates against the Python that runs it, and against this machine.
PYTHON_MARKERS = re.compile(r"python_(full_)?version|implementation_version")
MACHINE_MARKERS = re.compile(r"platform_machine|platform\.machine")


def folders_text(folders):
    return listed(os.path.normpath(folder) + "/" for folder in folders) or "the wheel folders"


def shipped_files(folders):
    """The wheels and source archives in the wheel folders, by project."""
    found = {}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            wheel = wheel_or_none(path)
            if wheel:
                found.setdefault(wheel.name, []).append(wheel)
            elif name.endswith(ARCHIVES):
                project = normalized(re.sub(r"-[^-]*$", "", name))
                found.setdefault(project, []).append(path)
    return found


def failure_text(failure, outcome, shipped, folders, from_index):
    """What to say of a failed resolve, with "{targets}" where the targets go; None where it
    depends on the wheels that there are of the project."""
    if failure.kind == "broken":
        last = (outcome.output.strip().splitlines() or ["it said nothing"])[-1]
        wheel = outcome.runner.wheel
        if wheel and os.path.dirname(os.path.realpath(wheel)) in map(os.path.realpath,
                                                                        folders):
            return ("A start by Python {} would run pip from {}, which fails on it ({}), so "
                    "the install fails {{targets}}. Ship a pip that runs on every Python that "
                    "your users have, or none.".format(dotted(outcome.runner.version),
                                                       os.path.relpath(wheel), last))
        return ("The pip of {} failed ({}), so the check could not resolve {{targets}}. Name "
                "another Python of that version with --with-python.".format(
                    outcome.runner.python, last))
    if failure.kind == "network":
        return ("pip could not reach the index to resolve the requirements {targets}, so the "
                "check could not look at them. Connect to the network, then check again.")
    if failure.kind == "certificate":
        return ("pip could not trust the certificate of the index to resolve the requirements "
                "{targets}, so the check could not look at them. If your network has a "
                "certificate authority of its own, name its file in pip's cert setting "
                "(PIP_CERT, or cert in ~/.config/pip/pip.conf), then check again.")
    if failure.kind == "timeout":
        return ("pip took longer than {} seconds to resolve the requirements {{targets}}, and "
                "was stopped. Check again on a faster network.".format(
                    PIP_TIME_LIMIT))
    if failure.kind == "python":
        return ("{} requires Python {} (its Requires-Python), so it cannot install {{targets}}. "
                "Ship a version of it for them too, required with a marker that names them "
                "({}==VERSION; python_version < \"X.Y\"), or leave those Pythons out.".format(
                    failure.requirement, failure.requires_python, failure.requirement))
    if failure.kind != "missing":
        return ("pip cannot resolve the requirements {{targets}}: {}. Change the requirements "
                "so that it can.".format(failure.line.rstrip(".")))
    asked = failure.requirement + (", which {} needs,".format(failure.needed_by)
                                   if failure.needed_by else "")
    if from_index:
        where = "on the index" + (" or in " + folders_text(folders) if folders else "")
        shipping = ("put their wheels in " + folders_text(folders) if folders else
                    "ship their wheels in a folder that pip_source names with --find-links")
        return ("pip finds no wheel of {} {} {{targets}}{}: a user's start there would build "
                "it from its source, if the index has it, which needs a compiler and its build "
                "requirements. Pin a version that has wheels for them, or {}.".format(
                    asked, where, " (it found versions {})".format(failure.versions)
                    if failure.versions else "", shipping))
    where = folders_text(folders)
    name = failure.name()
    if failure.versions:
        return ("{} holds no version of {} that {} asks for {{targets}}, but {}. Put the "
                "version that it asks for in {}, or change the requirement.".format(
                    where, name, asked, failure.versions, where))
    if failure.ignored:
        return ("The versions of {} in {} all require another Python {{targets}} ({}). Put a "
                "version of it for them in {} too.".format(name, where, failure.ignored, where))
    files = shipped.get(name, [])
    if not files:
        return ("{} holds nothing of {}{}{}, so the install fails {{targets}}. Put its wheels "
                "in {}, for example with: pip download --only-binary=:all: -d {} {}".format(
                    where, name, " ({})".format(failure.requirement)
                    if failure.requirement != name else "", ", which {} needs".format(
                        failure.needed_by) if failure.needed_by else "", where,
                    quoted(os.path.realpath(folders[0])) if folders else "wheels",
                    quoted(failure.requirement)))
    if not any(isinstance(each, Wheel) for each in files):
        return ("Only a source archive provides {} ({}), which a start would have to build: "
                "users would need a compiler and its build requirements, and the install "
                "fails {{targets}}. Build its wheels for each target (for example on manylinux "
                "images) and put them in {}.".format(
                    name, few(os.path.basename(each) for each in files), where))
    return None


def wheels_texts(failure, wheels, targets, versions, arches, folders):
    """What to say of a project whose wheels fit none of `targets`: where a wheel would with a
    newer glibc, and elsewhere, what its wheels are for."""
    newer, needs = set(), set()
    for version, arch in targets:
        for wheel in wheels:
            for platform in wheel.platforms:
                needed = glibc_needed(platform)
                if needed and needed > GLIBC and platform.endswith("_" + arch) and \
                        wheel.tags & supported(version, arch, [platform]):
                    newer.add((version, arch))
                    needs.add(needed)
    where = folders_text(folders)
    texts = []
    if newer:
        texts.append(
            "{}'s wheels {} install only where glibc is {} or newer: not on {} ({}), nor on "
            "other systems as old, where the install fails. Put its manylinux2014 wheels, for "
            "glibc {}, in {}, or pin an older version that has them.".format(
                failure.name(), described(newer, versions, arches, "for"),
                dotted(min(needs)), FLOOR_SYSTEM, dotted(GLIBC),
                dotted(GLIBC), where))
    rest = set(targets) - newer
    if rest:
        shown = []
        for wheel in wheels[:3]:
            fits = {(version, arch) for version in versions for arch in arches
                    if wheel.fits(version, arch)}
            shown.append(wheel.file + (", " + described(fits, versions, arches, "for")
                                       if fits else ""))
        held = ("only " if len(wheels) <= 3 else "{} of its wheels, among them ".format(
            len(wheels))) + ("; ".join(shown) if any("," in each for each in shown)
                             else listed(shown))
        texts.append(
            "{}{} has no wheel in {} {}, where the install fails: {} holds {}. Put its wheels "
            "for those targets in {}, for example with: pip download --only-binary=:all: "
            "--python-version X.Y --platform manylinux2014_ARCH -d {} {}".format(
                failure.requirement, ", which {} needs,".format(failure.needed_by)
                if failure.needed_by else "", where, described(rest, versions, arches, "for"),
                where, held, where, quoted(os.path.realpath(folders[0])),
                quoted(failure.requirement)))
    return texts


def check_resolution(findings, resolution, inputs, from_index, versions, arches):
    folders = inputs.wheel_folders()
    shipped = shipped_files(folders)
    said = {}
    for target in sorted(resolution.outcomes):
        outcome = resolution.outcomes[target]
        if outcome.ok:
            continue
        failure = Failure(outcome)
        text = failure_text(failure, outcome, shipped, folders, from_index)
        key = text or (failure.name(), failure.requirement, failure.needed_by)
        said.setdefault(key, (failure, set()))[1].add(target)
    for key, (failure, targets) in said.items():
        if isinstance(key, str):
            findings.fault(key.replace("{targets}", described(targets, versions, arches)))
            continue
        wheels = [each for each in shipped[failure.name()] if isinstance(each, Wheel)]
        for text in wheels_texts(failure, wheels, targets, versions, arches, folders):
            findings.fault(text)
    if resolution.unresolved:
        findings.fault("The check cannot resolve the requirements on Python {}: no Python of "
                       "this machine has pip {} or newer, which resolves for other Pythons. "
                       "Install one, or name it with --with-python.".format(
                           version_runs(resolution.unresolved, versions),
                           dotted(MANY_PLATFORMS)))


def shipped_pips(folders):
    """The pip wheels in the wheel folders, each with the Pythons that it takes."""
    found = []
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "pip-*.whl"))):
            wheel = wheel_or_none(path)
            if wheel:
                fields, _ = metadata(path)
                found.append((version_of(wheel.version),
                              dict(fields).get("requires-python", "")))
    return found


def check_old_pips(findings, resolution, inputs, versions, arches):
    """Wheels of tags newer than the pip that a target's Python brings on the oldest systems,
    which a start there uses, where the folder ships no pip new enough to use instead: one line
    for each project."""
    folders = inputs.wheel_folders()
    pips = shipped_pips(folders)
    told = {}
    for (version, arch), outcome in sorted(resolution.outcomes.items()):
        if not outcome.ok or version not in OLD_PIPS:
            continue
        old = version_of(OLD_PIPS[version][0])
        for wheel in outcome.wheels:
            learnt = min(pip_learnt(platform) for platform in wheel.platforms)
            if learnt > old and not any(pip >= learnt and admits(takes, version)
                                        for pip, takes in pips):
                held = told.setdefault(wheel.name, [set(), set(), (0,)])
                held[0].add((version, arch))
                held[1].add(wheel.file)
                held[2] = max(held[2], learnt)
    where = "in " + folders_text(folders) if folders else \
        "in a folder that pip_source names with --find-links"
    for name, (targets, files, learnt) in sorted(told.items()):
        olds = sorted({version for version, _ in targets})
        findings.fault(
            "{}'s wheels {} ({}) need pip {} or newer, which the pip that these Pythons bring "
            "on the oldest systems does not take: {}, where the install fails. Ship a pip wheel "
            "that runs on {} {}, which the kit then uses in place of the system's: pip download "
            "pip=={} -d {} (pip {} is the last for Python 3.6, and runs on 3.6 to 3.10).".format(
                name, described(targets, versions, arches, "for"), few(sorted(files), 1),
                dotted(learnt), listed("pip {} (Python {} on {})".format(
                    OLD_PIPS[version][0], dotted(version), OLD_PIPS[version][1])
                    for version in olds),
                "Python " + version_runs(olds, versions), where, PIP_FOR_OLD,
                quoted(os.path.realpath(folders[0])) if folders else "wheels", PIP_FOR_OLD))


def check_markers(findings, requirements, resolution, versions, arches):
    markers = pinning.markers(requirements, resolution)
    unchecked = sorted(resolution.markers_unchecked)
    if unchecked and any(PYTHON_MARKERS.search(marker) for marker in markers):
        by = {outcome.runner.version for (version, _), outcome in resolution.outcomes.items()
              if version in unchecked}
        findings.warn("The requirements' markers on the Python version were not checked for "
                      "Python {}, which this machine lacks, or has with a pip older than {}: "
                      "the pip of Python {} resolved for them, and evaluated the markers for "
                      "itself. To check them, put those Pythons on the PATH as python3.X, or "
                      "name them with --with-python.".format(
                          version_runs(unchecked, versions), dotted(MANY_PLATFORMS),
                          listed(dotted(each) for each in sorted(by))))
    machine = os.uname().machine
    others = [arch for arch in arches if arch != machine]
    if others and any(MACHINE_MARKERS.search(marker) for marker in markers):
        findings.warn("The requirements have markers on platform_machine, which pip evaluates "
                      "for this machine, {}, also where it resolves for {}: check those on "
                      "such a machine.".format(machine, listed(others)))
