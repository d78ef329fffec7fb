"""The room that a new environment will take, its bytecode with it, counted before it is made:
as much as the one that it replaces took, or, for the first, what the wheels that this start may
install unpack to. From an index, nothing is known beforehand."""

import json
import os
import re
import sys

from environments import COMPILED, RECORD
from inputs import location
from releases import normalized
from stamp import TEXT

# A requirement's project and its extras, as a requirement line and a Requires-Dist start.
PROJECT = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?")
# The extras that a Requires-Dist's marker names, which it is installed only for.
EXTRA = re.compile(r"""\bextra\s*==\s*['"]([^'"]*)['"]""")


def room_needed(current, inputs, pip):
    """What a new environment of `inputs` will take, installed by the unpacked `pip`, beside the
    one that the link `current` names."""
    if os.path.isdir(current):
        return recorded_size(os.path.realpath(current))
    import shared_pip
    return wheels_size(inputs, shared_pip.supported_tags(pip))


def recorded_size(env):
    """What the packages of `env` took when they were installed, from its record, which is
    quicker to read than thousands of files are to look at, and its bytecode; or, without a
    record, what it takes."""
    try:
        with open(os.path.join(env, RECORD), **TEXT) as file:
            recorded = json.load(file)
    except (OSError, ValueError):
        return sum(os.lstat(os.path.join(top, name)).st_size
                   for top, _, files in os.walk(env) for name in files)
    installed = sum(int(size) for files in recorded.values() for _, size in files if size)
    return installed + compiled_size(env, recorded)


def source_size(recorded):
    return sum(int(size) for files in recorded.values() for name, size in files
               if name.endswith(".py") and size)


def compiled_size(env, recorded):
    """The size of the bytecode that the compile of `env` wrote, which its mark holds; where it
    did not end, as much as the source of its modules compiles to."""
    try:
        with open(os.path.join(env, COMPILED), **TEXT) as file:
            return int(file.read())
    except (OSError, ValueError):
        return bytecode_of(source_size(recorded))


def bytecode_of(source):
    """About what `source` bytes of modules compile to: their size, and from Python 3.11 on, which
    keeps each instruction's place in its line, twice it (for a real application's packages,
    0.9 times on 3.6 and 3.8, 2.4 times on 3.11, 2.0 on 3.13)."""
    return source * (2 if sys.version_info >= (3, 11) else 1)


def wheels_size(inputs, tags):
    """What the wheels that this start may install take: for each project that a requirement line
    names, and each that their Requires-Dist reaches, the largest of its wheels whose tags are
    among `tags`; or, where pip's tags are not known, all of its wheels."""
    wheels = wheels_by_project(inputs)
    read = {}

    def fitting(project):
        """The size and requirements of each of the project's wheels that pip may install."""
        for wheel in wheels.get(project, ()):
            if tags is None or fits(wheel, tags):
                if wheel not in read:
                    read[wheel] = read_wheel(wheel)
                yield read[wheel]
    asked = {}
    waiting = list(named(inputs))
    while waiting:
        project, extras = waiting.pop()
        if project in asked and extras <= asked[project]:
            continue
        asked.setdefault(project, set()).update(extras)
        for _, requirements in fitting(project):
            waiting += [(required, theirs) for required, theirs, only_for in requirements
                        if not only_for or only_for & asked[project]]
    sizes = [[size for size, _ in fitting(project)] for project in asked]
    return sum(sum(found) if tags is None else max(found) for found in sizes if found)


def wheels_by_project(inputs):
    """Each wheel in the folders of links that pip reads, and each that a requirement names by
    its path, once, by its project's name."""
    paths = [os.path.join(folder, name) for folder in inputs.wheel_folders()
             if os.path.isdir(folder) for name in sorted(os.listdir(folder))]
    paths += [source.path for source in inputs.of_kind("archive") if source.files]
    found = {}
    for path in sorted({os.path.realpath(path) for path in paths if path.endswith(".whl")}):
        found.setdefault(normalized(os.path.basename(path).split("-")[0]), []).append(path)
    return found


def named(inputs):
    """(project, extras) of each requirement line but constraints, and of each wheel that a line
    names by its path."""
    for line in inputs.lines:
        if line.constraint or line.text.startswith("-") or location(line.text):
            continue
        found = PROJECT.match(line.text)
        if found:
            yield normalized(found.group(1)), extras_of(found.group(2))
    for source in inputs.of_kind("archive"):
        if source.files and source.path.endswith(".whl"):
            yield normalized(os.path.basename(source.path).split("-")[0]), set()


def extras_of(text):
    return {normalized(extra.strip()) for extra in (text or "").split(",") if extra.strip()}


def fits(wheel, tags):
    """Whether any of the tags in the wheel's name, where each part may name several, is among
    `tags`."""
    parts = os.path.basename(wheel)[:-len(".whl")].split("-")
    if len(parts) not in (5, 6):
        return False
    pythons, abis, platforms = (part.split(".") for part in parts[-3:])
    return any("-".join((python, abi, platform)) in tags
               for python in pythons for abi in abis for platform in platforms)


def read_wheel(wheel):
    """What the wheel unpacks to, its modules' bytecode with it, and (project, extras, the extras
    that it is only for) of each Requires-Dist in its metadata. A wheel that cannot be read takes
    nothing: pip fails on it."""
    import zipfile
    try:
        with zipfile.ZipFile(wheel) as archive:
            members = archive.infolist()
            metadata = next((archive.read(member) for member in members
                             if member.filename.count("/") == 1 and
                             member.filename.endswith(".dist-info/METADATA")), b"")
    except (OSError, zipfile.BadZipFile):
        return 0, []
    size = sum(member.file_size for member in members)
    source = sum(member.file_size for member in members if member.filename.endswith(".py"))
    return size + bytecode_of(source), list(requires(metadata.decode("utf-8", "replace")))


def requires(metadata):
    """(project, extras, the extras that it is only for) of each Requires-Dist of `metadata`. A
    marker of another kind, of a Python or a system, is left to pip: the requirement counts."""
    for line in metadata.splitlines():
        if not line.strip():
            # The headers end at the first empty line; the description follows.
            return
        if line.startswith("Requires-Dist:"):
            requirement, _, marker = line[len("Requires-Dist:"):].partition(";")
            found = PROJECT.match(requirement)
            if found:
                yield (normalized(found.group(1)), extras_of(found.group(2)),
                       {normalized(extra) for extra in EXTRA.findall(marker)})
