"""The calls that the check makes into the kit of the folder that it checks, which may be another
kit than the check's own: what a start of that folder does is that kit's to say.

- `LAUNCHER_KIT_SETTINGS_TO=FD bash run.sh`: run.sh's settings with that kit's defaults, and the
  kit's level, written to descriptor FD as settings.sh writes them; the start goes no further.
- `shared_pip.pip_wheel(pip_source)`, from that kit's start/, run by each Python of this
  machine: the pip wheel that a start by that Python uses.
"""

import json
import os
import re
import shutil
import tempfile

from commands import run
from settings import Settings

SETTINGS_TIME_LIMIT = 30
PROBE_TIME_LIMIT = 30
# The variable by which setup.sh tells that it hands the settings over.
HANDS_OVER = b"LAUNCHER_KIT_SETTINGS_TO"

# What an interpreter tells of itself: its version, and the pip wheel that a start by it would
# use, and the pip installed for it, if any. Run with -I -B: nothing of the user's, and no
# compiled files left in the folder's kit.
PROBE = r"""
import json, sys
found = {"version": list(sys.version_info[:2]), "implementation": sys.implementation.name}
sys.path.insert(0, sys.argv[1])
try:
    import shared_pip
    found["wheel"] = shared_pip.pip_wheel(json.loads(sys.argv[2]))
except BaseException as error:
    found["wheel_error"] = str(error)
try:
    import pip
    found["pip"] = pip.__version__
except BaseException:
    pass
sys.stdout.write("\n" + json.dumps(found) + "\n")
"""


class Unread(Exception):
    """Why the folder's kit gave no settings: its words for the author."""


def level_of(kit):
    """The level that the kit in folder `kit` keeps, as its setup.sh sets it; None where it sets
    none."""
    try:
        with open(os.path.join(kit, "setup.sh"), "rb") as file:
            found = re.search(rb"^kit_level=([0-9]+)", file.read(), re.M)
    except OSError:
        return None
    return int(found.group(1)) if found else None


def read_settings(folder, stripped):
    """run.sh's settings, as the folder's setup.sh hands them over: from a copy without CRs where
    its files have them, as bash could not run them."""
    try:
        with open(os.path.join("kit", "setup.sh"), "rb") as file:
            hands_over = HANDS_OVER in file.read()
    except OSError:
        raise Unread("The folder lacks kit/setup.sh, which run.sh sources: every start fails. "
                     "Copy the kit's folder in whole, as kit/.")
    if not hands_over:
        # Run, its run.sh would set up and start the application.
        raise Unread("kit/ holds an older kit than this check, which cannot hand over run.sh's "
                     "settings: copy this kit in its place, as a newer kit replaces an older one "
                     "whole, then check again.")
    work = tempfile.mkdtemp(prefix="kit-check-settings-")
    try:
        script = os.path.join(folder, "run.sh")
        if stripped:
            script = os.path.join(work, "run.sh")
            for path in ["run.sh"] + kit_files():
                os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
                with open(path, "rb") as source, open(os.path.join(work, path), "wb") as copy:
                    copy.write(source.read().replace(b"\r\n", b"\n"))
        with tempfile.TemporaryFile(dir=work) as stream:
            environment = dict(os.environ, LAUNCHER_KIT_SETTINGS_TO=str(stream.fileno()))
            status, output = run(["bash", script], SETTINGS_TIME_LIMIT, env=environment,
                                 pass_fds=(stream.fileno(),), cwd=folder)
            stream.seek(0)
            written = stream.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if status == 0:
        try:
            return Settings(written)
        except ValueError:
            pass
    raise Unread(why_unread(status, output))


def why_unread(status, output):
    said = [line for line in output.splitlines() if line.strip()]
    if status is None:
        why = "did not end within {} seconds".format(SETTINGS_TIME_LIMIT)
    elif status:
        why = "ended with status {} before its last line".format(status)
    else:
        why = "ended without calling set_up_and_start, its last line"
    # The last line is what the kit tells each user where run.sh stops.
    told = " and tells the user \"{}\"".format(said[-1].rstrip()) if said else ""
    return ("run.sh {}, so every start fails{}, and the check cannot read its settings. Mend "
            "run.sh, and keep set_up_and_start its last line.".format(why, told))


def kit_files():
    """Every file of the folder's kit, by its path from the folder, in order."""
    return sorted(os.path.join(top, name) for top, _, names in os.walk("kit") for name in names)


def probe(python, pip_source):
    """What `python` tells of itself, with the pip wheel that a start of the folder by it would
    use; None where it is no CPython 3 that runs."""
    try:
        status, output = run([python, "-I", "-B", "-c", PROBE, os.path.abspath("kit/start"),
                              json.dumps(pip_source)], PROBE_TIME_LIMIT)
        # Its last line: a Python may warn of something first.
        found = json.loads(output.strip().splitlines()[-1]) if status == 0 else None
    except (OSError, ValueError, IndexError):
        return None
    if not found or found.get("implementation") != "cpython" or found["version"][0] != 3:
        return None
    found["python"] = python
    return found
