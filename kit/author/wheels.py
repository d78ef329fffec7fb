"""Wheels by the tags in their names, and the targets that users have, each a Python version on an
architecture at glibc 2.17, RHEL 7's: which tags a target takes, and which pip first took them."""

import os
import re
import zipfile

from releases import normalized

OLDEST = (3, 6)
# The newest Python known when this was written; a newer one on this machine is a target too.
NEWEST = (3, 15)
# The architectures of the launcher's tarball.
ARCHES = ("x86_64", "aarch64", "armv7l")
GLIBC = (2, 17)
FLOOR_SYSTEM = "RHEL 7"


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
        self.name, self.version = normalized(pieces[0]), pieces[1]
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
