"""The pip that installs into a user's environments: chosen from the wheels of it that this Python
can run, unpacked once for all of them, unpacked anew where it lost a file, and removed once no
environment was made by it.

Run by an environment's Python, pip installs there: that spares every new environment the
seconds of installing pip into it, and a pip run from its wheel the seconds of compiling itself
each time, as unpacked it keeps what it compiled.
"""

import csv
import glob
import os
import shutil
import sys
import sysconfig
import tempfile
import zipfile

import messages
from inputs import settings_wheel_folders
from releases import admits, version_of

# Names the pip that made an environment, so that the pip of no environment can go.
MADE_BY_PIP = "kit-pip.txt"
# Prints the tags of the wheels that the pip in the folder argv[1] installs on this Python and
# machine, where each pip keeps them: pip 20.1 and later, pips 10 to 20.0 (tuples before 20),
# pip 9.
TAGS = """
import sys
sys.path.insert(0, sys.argv[1])
try:
    from pip._internal.utils.compatibility_tags import get_supported
except ImportError:
    try:
        from pip._internal.pep425tags import get_supported
    except ImportError:
        from pip.pep425tags import get_supported
for tag in get_supported():
    print("-".join(tag) if isinstance(tag, tuple) else tag)
"""


def pip_wheel(pip_source):
    """The wheel of pip that a start by this Python uses: the newest that runs on it, of the one
    that its venv module installs from and those in the settings' folders of wheels. A system's
    own may be too old for the wheels' tags, as Python 3.6's pip 9 is for manylinux2014: an
    author ships a newer one beside them. The author's check calls it, in the kit of the folder
    that it checks, for each Python of the author's machine."""
    found = [wheel for folder in settings_wheel_folders(pip_source)
             for wheel in glob.glob(os.path.join(folder, "pip-*.whl")) if runs_here(wheel)]
    try:
        found.append(systems_pip_wheel())
    except messages.SetupFailed:
        # Debian's python3 without python3-venv still makes an environment without pip.
        if not found:
            raise
    return max(found, key=lambda wheel: version_of(os.path.basename(wheel).split("-")[1]))


def version_of_pip(path):
    """The version of pip's wheel at `path`, or of the folder unpacked from one, by its name."""
    return version_of(os.path.basename(path).split("-")[1])


def missing_venv():
    """What to tell a user who lacks Python's venv module: its package on the systems that ship
    it apart."""
    package = "your system's package for it"
    try:
        with open("/etc/os-release", encoding="utf-8", errors="replace") as file:
            release = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
    except OSError:
        release = {}
    words = " ".join(release.get(key, "").strip("\"'") for key in ("ID", "ID_LIKE")).split()
    if "debian" in words or "ubuntu" in words:
        package = "the package python3-venv"
    return messages.no_venv_module(package)


def systems_pip_wheel():
    """The wheel of pip that this Python's venv module installs from: Debian, Ubuntu and Fedora
    keep it in one folder for every Python; others beside the module. Debian leaves the module
    out without python3-venv."""
    try:
        import ensurepip
    except ImportError:
        raise missing_venv()
    folders = [sysconfig.get_config_var("WHEEL_PKG_DIR"),
               os.path.join(os.path.dirname(ensurepip.__file__), "_bundled"),
               "/usr/share/python-wheels"]
    for folder in folders:
        found = sorted(glob.glob(os.path.join(folder or "", "pip-*.whl")))
        if found:
            return found[-1]
    raise missing_venv()


def runs_here(wheel):
    """Whether the wheel's Requires-Python takes this Python; a wheel that cannot be read does
    not."""
    import re
    try:
        with zipfile.ZipFile(wheel) as archive:
            metadata = next(archive.read(name) for name in archive.namelist()
                            if name.endswith(".dist-info/METADATA"))
    except (OSError, StopIteration, zipfile.BadZipFile):
        return False
    found = re.search(rb"^Requires-Python: *(.*?)\s*$", metadata, re.M)
    return admits(found.group(1).decode("ascii", "replace") if found else "",
                  sys.version_info[:3])


def unpacked_pip(data, pip_source):
    """pip, unpacked from its wheel into the data folder, once; anew where it lost a file, as it
    would then fail every install."""
    wheel = pip_wheel(pip_source)
    folder = os.path.join(data, "pip", os.path.basename(wheel)[:-len(".whl")])
    if not is_whole(folder):
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        for left in glob.glob(os.path.join(os.path.dirname(folder), ".unpacking-*")):
            shutil.rmtree(left, ignore_errors=True)
        unpacked = tempfile.mkdtemp(prefix=".unpacking-", dir=os.path.dirname(folder))
        try:
            zipfile.ZipFile(wheel).extractall(unpacked)
            from compiling import compile_tree, processors
            # On fewer cores, compiling all of pip takes longer than pip's first run takes to
            # compile the modules that it imports.
            if processors() >= 4:
                compile_tree(unpacked, processors())
            if os.path.isdir(folder):
                os.rename(folder, unpacked + ".damaged")
                shutil.rmtree(unpacked + ".damaged", ignore_errors=True)
            os.rename(unpacked, folder)
        except BaseException:
            shutil.rmtree(unpacked, ignore_errors=True)
            raise
    return folder


def is_whole(folder):
    """Whether every file that an unpacked wheel's RECORD lists is there, at its size."""
    for record in glob.glob(os.path.join(folder, "*.dist-info", "RECORD")):
        with open(record, newline="", encoding="utf-8") as rows:
            for row in csv.reader(rows):
                path = os.path.join(folder, row[0]) if row else ""
                if row and not (os.path.isfile(path) and
                                (len(row) < 3 or not row[2] or
                                 os.path.getsize(path) == int(row[2]))):
                    return False
        return True
    return False


def mark_made_by(env, pip):
    with open(os.path.join(env, MADE_BY_PIP), "w", encoding="utf-8") as file:
        file.write(os.path.basename(pip) + "\n")


def remove_other_pips(data, kept):
    """The pips unpacked for this user that no environment was made by, but `kept`: those of a
    system pip since upgraded."""
    used = {os.path.basename(kept)}
    for name in os.listdir(data):
        try:
            with open(os.path.join(data, name, MADE_BY_PIP), encoding="utf-8") as file:
                used.add(file.read().strip())
        except OSError:
            pass
    for name in os.listdir(os.path.join(data, "pip")):
        if name not in used and not name.startswith(".unpacking-"):
            shutil.rmtree(os.path.join(data, "pip", name), ignore_errors=True)


def supported_tags(pip):
    """The tags, as "py3-none-any", of the wheels that the unpacked `pip` installs here, from its
    own list; None where this pip keeps them elsewhere. Asked in a process of this Python's,
    which environments are made of: what it compiles of pip stays for pip's install, where this
    start, run with -B, would compile it for nothing."""
    import subprocess
    try:
        listed = subprocess.run([sys.executable, "-I", "-S", "-c", TAGS, pip],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    tags = frozenset(listed.stdout.split())
    return tags if listed.returncode == 0 and tags else None
