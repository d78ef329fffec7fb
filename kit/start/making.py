"""A new virtual environment, made beside the one it replaces."""

import contextlib
import csv
import errno
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from compiling import IN_THE_START, compile_environment, compile_tree, processors, site_packages
from pip_inputs import NOT_FOLLOWED
from stamp import TEXT, write_stamp
from told import SetupFailed, no_room, say, unreadable

out = sys.stdout.buffer
# The errors by which pip and the Python it runs show a network that cannot be reached.
NETWORK_ERRORS = re.compile(
    rb"NewConnectionError|Failed to establish a new connection|Temporary failure in name "
    rb"resolution|Name or service not known|Network is unreachable|No route to host|"
    rb"ConnectTimeoutError|ProxyError|Could not fetch URL")
DISK_FULL = re.compile(rb"No space left on device|Disk quota exceeded")
# Names the pip that made an environment, so that the pip of no environment can go.
MADE_BY_PIP = "kit-pip.txt"


def records(env):
    """Every file that each package installed, with its size, as its RECORD (PEP 376) lists it.
    Compiled files are left out: Python writes them anew where they are missing."""
    found = {}
    for site in site_packages(env):
        for record in sorted(glob.glob(os.path.join(site, "*.dist-info", "RECORD"))):
            with open(record, newline="", encoding="utf-8") as rows:
                found[os.path.relpath(os.path.dirname(record), env)] = [
                    [os.path.normpath(os.path.join(os.path.relpath(site, env), row[0])),
                     row[2] if len(row) > 2 else ""]
                    for row in csv.reader(rows) if row and not row[0].endswith(".pyc")]
    return found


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
    return SetupFailed("Setup needs Python's venv module, which this system lacks. Install {}, "
                       "then start the application again.".format(package))


def pip_wheel(pip_options):
    """The wheel of pip that the environment's pip is unpacked from: the newest that runs on
    this Python, of the one that its venv module installs from and those in the settings'
    folders of wheels. A system's own may be too old for the wheels' tags, as Python 3.6's pip 9
    is for manylinux2014: an author ships a newer one beside them."""
    found = [wheel for folder in wheel_folders(pip_options)
             for wheel in glob.glob(os.path.join(folder, "pip-*.whl")) if runs_here(wheel)]
    try:
        found.append(systems_pip_wheel())
    except SetupFailed:
        # Debian's python3 without python3-venv still makes an environment without pip.
        if not found:
            raise
    return max(found, key=lambda wheel: version_of(os.path.basename(wheel).split("-")[1]))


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


def version_of(text):
    """A release's version, as numbers to compare: 21.3.1, or 3.6 of 3.6.*."""
    return tuple(int(part) if part.isdigit() else -1 for part in text.split("."))


def runs_here(wheel):
    """Whether the wheel's Requires-Python takes this Python: each of its clauses, of the few
    operators that pip's releases use; a wheel that cannot be read, or that says more, does not
    count."""
    import operator
    compare = {">=": operator.ge, ">": operator.gt, "<=": operator.le, "<": operator.lt,
               "==": operator.eq, "!=": operator.ne}
    try:
        with zipfile.ZipFile(wheel) as archive:
            metadata = next(archive.read(name) for name in archive.namelist()
                            if name.endswith(".dist-info/METADATA"))
    except (OSError, StopIteration, zipfile.BadZipFile):
        return False
    found = re.search(rb"^Requires-Python: *(.*?)\s*$", metadata, re.M)
    for clause in found.group(1).decode("ascii", "replace").split(",") if found else []:
        match = re.match(r"\s*(>=|<=|==|!=|<|>)\s*([0-9.]+)(\.\*)?\s*$", clause)
        if not match:
            return False
        wanted = version_of(match.group(2))
        here = sys.version_info[:len(wanted) if match.group(3) else 3]
        if not compare[match.group(1)](here, wanted):
            return False
    return True


def standalone_pip(data, pip_options):
    """pip unpacked from its wheel, once for all of this user's environments of the application:
    run by an environment's Python, it installs there. That spares every new environment the
    seconds of installing pip into it, and a pip run from its wheel the seconds of compiling
    itself each time, as unpacked it keeps what it compiled. One that lost a file is unpacked
    anew: it would fail every install."""
    wheel = pip_wheel(pip_options)
    folder = os.path.join(data, "pip", os.path.basename(wheel)[:-len(".whl")])
    if not is_whole(folder):
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        for left in glob.glob(os.path.join(os.path.dirname(folder), ".unpacking-*")):
            shutil.rmtree(left, ignore_errors=True)
        unpacked = tempfile.mkdtemp(prefix=".unpacking-", dir=os.path.dirname(folder))
        try:
            zipfile.ZipFile(wheel).extractall(unpacked)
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


def remove_other_pips(data, kept):
    """The pips unpacked for this user that no environment was made by, but `kept`: those of a
    system pip since upgraded."""
    used = {kept}
    for name in os.listdir(data):
        try:
            with open(os.path.join(data, name, MADE_BY_PIP), encoding="utf-8") as file:
                used.add(file.read().strip())
        except OSError:
            pass
    for name in os.listdir(os.path.join(data, "pip")):
        if name not in used and not name.startswith(".unpacking-"):
            shutil.rmtree(os.path.join(data, "pip", name), ignore_errors=True)


def run_logged(command, log, environment=None, folder=None):
    """Runs `command`, passing on each line it prints, and keeping it in `log`; its status."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=environment, cwd=folder)
    with process:
        for line in process.stdout:
            out.write(line)
            out.flush()
            log.write(line)
    log.flush()
    return process.returncode


def install_failed(step, log_path, data, pip_options=()):
    """What to tell the user when `step` has failed, by the cause that its log shows."""
    with open(log_path, "rb") as file:
        logged = file.read()
    if DISK_FULL.search(logged) or not has_room(data, 1024 * 1024):
        return no_room(data)
    if NETWORK_ERRORS.search(logged):
        return SetupFailed("Setup could not reach the network to download what the application "
                           "needs. Connect to the network, then start the application again.")
    denied = re.search(rb"\[Errno 13\] Permission denied: '(.+?)'$", logged, re.M)
    if denied and is_the_applications(os.fsdecode(denied.group(1)), pip_options):
        return unreadable(os.path.realpath(os.fsdecode(denied.group(1))))
    unmet = re.search(rb"Could not find a version that satisfies the requirement ([\w.-]+).*?"
                      rb"\(from versions: ?([^)]*)\)", logged)
    # An index that lists no version at all may lack the project, or want a login.
    if unmet and (is_in_folders(unmet.group(1).decode(), pip_options) if
                  "--no-index" in pip_options else unmet.group(2) not in (b"", b"none")):
        return SetupFailed("Setup found no version of {} that installs on this system, Python "
                           "{} on {}. Send {} to the application's makers.".format(
                               unmet.group(1).decode(), "{}.{}".format(*sys.version_info),
                               machine(), log_path))
    first = re.search(rb"^ERROR: (.*)$", logged, re.M)
    detail = ": " + first.group(1).decode(errors="replace").rstrip(" .:;,") if first else ""
    return SetupFailed("Setup failed while {}{}. Send {} to the application's makers.".format(
        step, detail, log_path))


def is_the_applications(path, pip_options):
    """Whether `path`, as pip named it from the folder that it ran in, is in the application's
    folder or a folder of wheels that the settings name, rather than in the user's home."""
    real = os.path.realpath(path)
    return any(real.startswith(os.path.join(os.path.realpath(folder), ""))
               for folder in [os.getcwd()] + wheel_folders(pip_options))


def is_in_folders(project, pip_options):
    """Whether the settings' folders of wheels hold any of `project`'s, for any system."""
    wanted = normalized(project)
    return any(normalized(name.split("-")[0]) == wanted
               for folder in wheel_folders(pip_options) for name in os.listdir(folder))


def normalized(project):
    return re.sub(r"[-_.]+", "-", project).lower()


def machine():
    """The kind of machine that pip installs for: a 32-bit system on a 64-bit kernel is its
    32-bit kind, as Raspberry Pi OS's on a Raspberry Pi 4."""
    import struct
    name = os.uname().machine
    if struct.calcsize("P") == 4:
        name = {"aarch64": "armv7l", "x86_64": "i686"}.get(name, name)
    return name


def has_room(data, needed):
    stat = os.statvfs(data)
    return stat.f_bavail * stat.f_frsize >= needed


def size_of(path):
    """What a folder's files take, compiled ones and all."""
    return sum(os.lstat(os.path.join(top, name)).st_size
               for top, _, files in os.walk(path) for name in files)


def recorded_size(env):
    """What the packages of `env` took when they were installed, from its record, which is
    quicker to read than thousands of files are to look at; or, without one, what it takes."""
    try:
        with open(os.path.join(env, "kit-record.json"), **TEXT) as file:
            recorded = json.load(file)
    except (OSError, ValueError):
        return size_of(env)
    return sum(int(size) for files in recorded.values() for _, size in files if size)


def wheel_folders(pip_options):
    """The folders of wheels that the settings name with --find-links or -f."""
    from pip_inputs import named_inputs
    return [value for kind, value in named_inputs(pip_options)
            if kind == "links" and os.path.isdir(value)]


def room_needed(current, pip_options):
    """What a new environment will take: as much as the one it replaces, or, for the first, what
    the wheels beside the application unpack to. From an index, nothing is known beforehand."""
    if os.path.isdir(current):
        return recorded_size(os.path.realpath(current))
    needed = 0
    for folder in wheel_folders(pip_options):
        for wheel in glob.glob(os.path.join(folder, "*.whl")):
            try:
                with zipfile.ZipFile(wheel) as archive:
                    needed += sum(member.file_size for member in archive.infolist())
            except (OSError, zipfile.BadZipFile):
                pass
    return needed


def source_size(recorded):
    return sum(int(size) for files in recorded.values() for name, size in files
               if name.endswith(".py") and size)


def make(data, current, wanted, log_path, requirements, pip_options):
    """A new environment beside the one `current` names, complete and stamped, for the caller to
    switch in: a start killed at any point leaves the old one in use, whole, and the new one
    whole or half made. One that fails, whatever the cause, is removed, so that it keeps no
    room."""
    check_path(data)
    check_readable(requirements, pip_options)
    say("START_PIP_INSTALL")
    pip = standalone_pip(data, pip_options)
    if not has_room(data, room_needed(current, pip_options)):
        raise no_room(data)
    env = tempfile.mkdtemp(prefix=os.path.basename(current) + ".", dir=data)
    try:
        install(env, pip, log_path, data, requirements, pip_options, wanted)
        recorded = records(env)
        with open(os.path.join(env, "kit-record.json"), "w", **TEXT) as file:
            json.dump(recorded, file)
        if source_size(recorded) <= IN_THE_START:
            compile_environment(env)
        with open(os.path.join(env, MADE_BY_PIP), "w", encoding="utf-8") as file:
            file.write(os.path.basename(pip) + "\n")
        write_stamp(env, wanted)
    except BaseException:
        shutil.rmtree(env, ignore_errors=True)
        raise
    remove_other_pips(data, os.path.basename(pip))
    return env


def check_path(data):
    """Python's venv and pip write an environment's path into its scripts as UTF-8."""
    try:
        os.fsencode(data).decode("utf-8")
    except UnicodeDecodeError:
        raise SetupFailed("Setup cannot make the application's environment in {}: Python's "
                          "tools need a folder whose path is UTF-8 text, and this one's is not. "
                          "Rename the folder, or set XDG_DATA_HOME to another, then start the "
                          "application again.".format(data))


def check_readable(requirements, pip_options):
    """Whether this user may read each file of the application's that pip reads whatever it
    picks, and open each folder that it lists: a file that only its owner may read fails the
    install with pip's words, which name nothing that a user can do. Of a folder of wheels, pip
    reads only those it picks, which its failure names."""
    from pip_inputs import inputs
    followed = []
    inputs(requirements, pip_options, followed)
    for path, kind in followed:
        folder = os.path.isdir(path)
        if not os.access(path, os.R_OK | (os.X_OK if folder else 0)):
            raise unreadable(path)
        if folder and kind != "links":
            files = []
            for top, folders, names in os.walk(path):
                files += [os.path.join(top, name) for name in folders + names]
        else:
            continue
        for name in files:
            if not os.access(name, os.R_OK | (os.X_OK if os.path.isdir(name) else 0)):
                raise unreadable(name)


# pip's variables that say how it reaches the network, which the user's or the administrator's
# machine needs: each as the option that it stands for. pip reads no other setting of theirs.
NETWORK_SETTINGS = [("PIP_INDEX_URL", "--index-url"),
                    ("PIP_EXTRA_INDEX_URL", "--extra-index-url"),
                    ("PIP_TRUSTED_HOST", "--trusted-host"), ("PIP_PROXY", "--proxy"),
                    ("PIP_CERT", "--cert"), ("PIP_CLIENT_CERT", "--client-cert"),
                    ("PIP_TIMEOUT", "--timeout"), ("PIP_DEFAULT_TIMEOUT", "--timeout"),
                    ("PIP_RETRIES", "--retries")]


# Those of them that name a list, which pip reads apart at white space.
LISTS = ("PIP_EXTRA_INDEX_URL", "PIP_TRUSTED_HOST")


def network_options():
    """The options of the network settings in the environment, ahead of the author's, which
    override them."""
    options = []
    for variable, option in NETWORK_SETTINGS:
        value = os.environ.get(variable)
        if value:
            for item in value.split() if variable in LISTS else [value]:
                options += [option, item]
    return options


def pip_environment():
    """The environment that pip runs in: no configuration file of the user's, the machine's or
    the environment's, and none of pip's variables but the network's, which the pip that
    installs what a build needs would read, and which could have it install elsewhere, or not
    at all."""
    kept = {variable for variable, _ in NETWORK_SETTINGS}
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("PIP_") or name in kept}
    environment["PIP_CONFIG_FILE"] = os.devnull
    return environment


def is_text(path):
    """Whether `path` is text to this Python: Python 3.6 in the C locale takes the bytes of a
    path that are not ASCII for surrogates, of which pip can make no URL."""
    return not any("\udc80" <= character <= "\udcff" for character in path)


@contextlib.contextmanager
def where_pip_builds(env, requirements, pip_options):
    """The folder that pip runs in: the application's; or, where its requirements name projects
    of its own, which pip builds in their folders, a tree in the new environment that links to
    all that the application's holds, but for those projects, which it copies. Users may only
    read the application's folder, and a build leaves files in it. A project installed in place
    (-e) stays where it is, and must be writable. Where the application's folder's path, or the
    environment's, is not text to this Python, pip runs in a whole copy of the application's
    folder in the temporary folder, for the install: it follows links to where they lead."""
    from pip_inputs import inputs
    followed = []
    inputs(requirements, pip_options, followed)
    for path, kind in followed:
        if kind == "editable" and not os.access(path, os.W_OK):
            raise SetupFailed("The application's requirements install {} in place (-e), which "
                              "pip can do only in a folder that you may write. Send this to the "
                              "application's makers.".format(os.path.abspath(path)))
    built = sorted({os.path.normpath(path) for path, kind in followed
                    if kind == "project" and not os.path.isabs(path)})
    # A path that climbs out of the application's folder leads elsewhere from a copy of it.
    if any(not os.path.isabs(path) and os.path.normpath(path).startswith("..")
           for path, _ in followed):
        built = []
    if is_text(os.getcwd()) and is_text(env):
        if not built:
            yield "."
            return
        folder = os.path.join(env, "kit-building")
        linked(".", folder, built)
        try:
            yield folder
        finally:
            # What a build reads is the application's: the copies only take room. The links stay,
            # as an editable project installed through one names it.
            for path in built:
                shutil.rmtree(os.path.normpath(os.path.join(folder, path)), ignore_errors=True)
        return
    folder = os.path.join(tempfile.mkdtemp(prefix="kit-building-"), "app")
    try:
        # All of it: a folder of wheels may be named dist.
        copy_tree(".", folder, leftovers(".") if "." in built else None)
        yield folder
    finally:
        shutil.rmtree(os.path.dirname(folder), ignore_errors=True)


def linked(source, target, copied):
    """`target` as a tree of links to what `source` holds, but for the folders `copied`, relative
    to it, which it copies without what a build left in them."""
    if "." in copied:
        copy_tree(source, target, leftovers(source))
        return
    os.mkdir(target)
    for name in os.listdir(source):
        inside = [path[len(name) + 1:] for path in copied if path.startswith(name + os.sep)]
        if name in copied or inside:
            linked(os.path.join(source, name), os.path.join(target, name),
                   ["."] if name in copied else inside)
        else:
            os.symlink(os.path.abspath(os.path.join(source, name)), os.path.join(target, name))


def copy_tree(source, target, ignore):
    """shutil.copytree, which gathers the errors of its files into one: a full disk is told as
    one."""
    try:
        shutil.copytree(source, target, symlinks=True, ignore=ignore)
    except shutil.Error as error:
        for _, _, why in error.args[0]:
            for number in (errno.ENOSPC, errno.EDQUOT):
                if "[Errno {}]".format(number) in str(why):
                    raise OSError(number, os.strerror(number))
        raise


def leftovers(project):
    """What shutil.copytree leaves out of a project: what a build left in it."""
    from pip_inputs import BUILT_BY, is_input

    def ignored(folder, names):
        beside = os.path.samefile(folder, project) or any(name in names for name in BUILT_BY)
        return [name for name in names if not is_input(name, beside)]
    return ignored


def install(env, pip, log_path, data, requirements, pip_options, wanted):
    say("Creating a virtual environment in {}".format(env))
    with open(log_path, "wb") as log:
        for line in wanted.splitlines():
            if line.startswith(NOT_FOLLOWED):
                log.write("Setup does not follow what pip reads at {}: a change there is installed "
                          "only at a start that finds another change.\n".format(
                              line[len(NOT_FOLLOWED):]).encode(**TEXT))
        if run_logged([sys.executable, "-I", "-m", "venv", "--without-pip", env], log):
            raise install_failed("making the virtual environment", log_path, data)
        # -u: pip's errors and its other lines reach the launcher in the order pip wrote them.
        # --isolated: pip reads none of its variables, and no configuration file of the user's.
        # --no-compile: the kit compiles, in parallel, or after the hand-over.
        command = [os.path.join(env, "bin", "python"), "-I", "-u", os.path.join(pip, "pip"),
                   "install", "--isolated", "--disable-pip-version-check", "--no-compile"]
        command += network_options() + pip_options + ["-r", requirements]
        with where_pip_builds(env, requirements, pip_options) as folder:
            failed = run_logged(command, log, pip_environment(), folder)
        if failed:
            raise install_failed("installing the requirements with pip", log_path, data,
                                 pip_options)
