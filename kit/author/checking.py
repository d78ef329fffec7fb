"""The author's check of an application's folder before it ships, run by kit/check: whether
every user's start will find what it reads, and whether pip installs the requirements for each
Python version and architecture that users have. It prints one line for each finding, with its
fix, and a last line that sums them up; it ends with 1 where a user's start would fail, else 0.
It changes nothing, but for the pins that --write-pins writes.

Run as `python3 -I -S -B checking.py [OPTION...] [FOLDER]`, on Python 3.6 or later.
"""

import argparse
import glob
import os
import re
import shutil
import sys
import tempfile
import time

# Run as a program in isolated mode, whose path leaves out its own folder; the start's modules
# are beside it.
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)),
                os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "start")]

import making  # noqa: E402
import pinning  # noqa: E402
import pip_inputs  # noqa: E402
import readable  # noqa: E402
import resolving  # noqa: E402
from compiling import processors  # noqa: E402
from told import SetupFailed, say  # noqa: E402
from wording import described, dotted, few, listed, plural, quoted, version_runs  # noqa: E402

SETTINGS = ("app_name", "app_id", "requirements", "pip_source", "application", "hand_over",
            "install_wait_limit")
SETTINGS_TIME_LIMIT = 30
# The pip that each old system's Python brings, which a start there uses: (pip, systems).
OLD_PIPS = {(3, 6): ("9", "RHEL 7 and Ubuntu 18.04"), (3, 7): ("18.1", "Debian 10"),
            (3, 8): ("20.0", "Ubuntu 20.04"), (3, 9): ("20.3", "Debian 11")}
# The last pip for Python 3.6, which knows every tag, and runs on 3.6 to 3.10.
PIP_FOR_OLD = "21.3.1"
# Markers that pip evaluates against the Python that runs it, and against this machine.
PYTHON_MARKERS = re.compile(r"python_(full_)?version|implementation_version")
MACHINE_MARKERS = re.compile(r"platform_machine|platform\.machine")


class Findings:
    """Each finding is printed as it is found: a fault stops some user's start, a warning
    does not."""

    def __init__(self):
        self.faults = 0
        self.warnings = 0

    def fault(self, text):
        self.faults += 1
        say("Fault: " + text)

    def warn(self, text):
        self.warnings += 1
        say("Warning: " + text)


def shown_path(path, folder):
    """A real path as the author knows it: inside the folder, from there."""
    return os.path.relpath(path, folder) if path.startswith(folder + os.sep) else path


# Reading run.sh's settings.

def line_ends(findings, folder):
    """Files of run.sh and the kit saved with Windows line ends, which stop every start."""
    found = []
    for path in ["run.sh"] + kit_files():
        try:
            with open(path, "rb") as file:
                if b"\r\n" in file.read():
                    found.append(path)
        except OSError:
            pass
    kit = [path for path in found if path.startswith("kit" + os.sep)]
    if "run.sh" in found:
        findings.fault("run.sh has Windows line ends (CR LF), which bash cannot run: every start "
                       "fails at its first line. Save it with Unix line ends (LF), for example "
                       "with: dos2unix {}".format(quoted(os.path.join(folder, "run.sh"))))
    if len(kit) == 1:
        findings.fault("{} has Windows line ends (CR LF), which the kit refuses: every start "
                       "stops at once. Save it with Unix line ends (LF), for example with: "
                       "dos2unix {}".format(kit[0], quoted(os.path.join(folder, kit[0]))))
    elif kit:
        findings.fault("The kit's files have Windows line ends (CR LF), which the kit refuses: "
                       "every start stops at once. They are {}. Save them with Unix line ends "
                       "(LF), for example with: find {} -type f -exec dos2unix {{}} +".format(
                           few(kit), quoted(os.path.join(folder, "kit"))))
    return bool(found)


def kit_files():
    """Every file of the folder's kit, by its path from the folder, in order."""
    return sorted(os.path.join(top, name) for top, _, names in os.walk("kit") for name in names)


def read_settings(findings, folder, stripped):
    """run.sh's settings, as setup.sh writes them for kit/check: each name, its number of
    words and its words, ended by NULs. From a copy without CRs where the files have them, as
    bash could not run them."""
    try:
        with open(os.path.join("kit", "setup.sh"), "rb") as file:
            hands_over = b"LAUNCHER_KIT_SETTINGS_TO" in file.read()
    except OSError:
        findings.fault("The folder lacks kit/setup.sh, which run.sh sources: every start fails. "
                       "Copy the kit's folder in whole, as kit/.")
        return None
    if not hands_over:
        # Run, its run.sh would set up and start the application.
        findings.fault("kit/ holds an older kit than this check, which cannot hand over run.sh's "
                       "settings: copy this kit in its place, as a newer kit replaces an older "
                       "one whole, then check again.")
        return None
    work = tempfile.mkdtemp(prefix="kit-check-settings-")
    try:
        script = os.path.join(folder, "run.sh")
        if stripped:
            script = os.path.join(work, "run.sh")
            for path in ["run.sh"] + kit_files():
                if os.path.isfile(path):
                    os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
                    with open(path, "rb") as source, open(os.path.join(work, path), "wb") as copy:
                        copy.write(source.read().replace(b"\r\n", b"\n"))
        with tempfile.TemporaryFile(dir=work) as settings:
            environment = dict(os.environ, LAUNCHER_KIT_SETTINGS_TO=str(settings.fileno()))
            status, output = resolving.run(["bash", script], SETTINGS_TIME_LIMIT,
                                           env=environment, pass_fds=(settings.fileno(),),
                                           cwd=folder)
            settings.seek(0)
            words = settings.read().split(b"\0")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    values = {}
    index = 0
    try:
        while index + 1 < len(words):
            name, count = os.fsdecode(words[index]), int(words[index + 1])
            values[name] = [os.fsdecode(word) for word in words[index + 2:index + 2 + count]]
            index += 2 + count
    except ValueError:
        values = {}
    missing = [name for name in SETTINGS if name not in values]
    if status == 0 and not missing:
        return values
    said = [line for line in output.splitlines() if line.strip()]
    if status is None:
        why = "did not end within {} seconds".format(SETTINGS_TIME_LIMIT)
    elif status:
        why = "ended with status {} before its last line".format(status)
    else:
        why = "ended without calling set_up_and_start, its last line"
    # The last line is what the kit tells each user where run.sh stops.
    told = " and tells the user \"{}\"".format(said[-1].rstrip()) if said else ""
    findings.fault("run.sh {}, so every start fails{}, and the check cannot read its settings. "
                   "Mend run.sh, and keep set_up_and_start its last line.".format(why, told))
    return None


def word(values, name):
    return " ".join(values.get(name, []))


def check_settings(findings, values):
    """The settings that a start takes as they are; the requirements file, where it is there."""
    app_id = word(values, "app_id")
    if not app_id or "/" in app_id or app_id.startswith("."):
        findings.fault("run.sh sets app_id to '{}', which names the application's folders in "
                       "each user's home: it takes a plain name, not empty, without a slash, "
                       "not starting with a dot. Set app_id=my-app.".format(app_id))
    hand_over = word(values, "hand_over")
    if hand_over not in ("kit", "application"):
        findings.fault("run.sh sets hand_over to '{}', where it takes kit or application: "
                       "every start fails. Set hand_over=kit, or hand_over=application where "
                       "the application prints END_PIP_INSTALL itself.".format(hand_over))
    limit = word(values, "install_wait_limit")
    if not re.match(r"^(\d+(\.\d*)?|\.\d+)$", limit):
        findings.fault("run.sh sets install_wait_limit to '{}', where it takes a number of "
                       "seconds: a start that waits for another would fail. Set "
                       "install_wait_limit=600.".format(limit))
    requirements = word(values, "requirements")
    if not requirements or not os.path.isfile(requirements):
        findings.fault("run.sh names the requirements file '{}', which the folder lacks: every "
                       "first start fails. Put it beside run.sh, or name the one you have in "
                       "requirements=.".format(requirements))
        return None
    return requirements


# Who may read what a start reads.

class Reads:
    """What users' starts read, by real path, each with what they need of it (readable.READ,
    readable.SEARCH) and when: "start" where every start needs it, "install" where a first
    start, or one after an update, does."""

    def __init__(self):
        self.needs = {}

    def add(self, path, needed, when):
        path = os.path.realpath(path)
        held, was = self.needs.get(path, (0, when))
        self.needs[path] = (held | needed, "start" if "start" in (when, was) else when)

    def add_tree(self, path, when):
        """A folder and what a build, or a start, reads in it."""
        self.add(path, readable.READ | readable.SEARCH, when)
        for top, folders, files in os.walk(path):
            beside = top == path or any(name in files for name in pip_inputs.BUILT_BY)
            folders[:] = [name for name in folders if pip_inputs.is_input(name, beside)]
            for name in folders:
                self.add(os.path.join(top, name), readable.READ | readable.SEARCH, when)
            for name in files:
                if pip_inputs.is_input(name, beside):
                    self.add(os.path.join(top, name), readable.READ, when)


def what_starts_read(values, followed):
    reads = Reads()
    reads.add(".", readable.READ | readable.SEARCH, "start")
    reads.add("run.sh", readable.READ, "start")
    reads.add_tree("kit", "start")
    for path, kind in followed:
        if not os.path.exists(path):
            continue
        if kind == "links":
            # pip reads the folder's list, and any file in it may be the one it picks.
            reads.add(path, readable.READ | readable.SEARCH, "install")
            for name in os.listdir(path):
                if os.path.isfile(os.path.join(path, name)):
                    reads.add(os.path.join(path, name), readable.READ, "install")
        elif os.path.isdir(path):
            reads.add_tree(path, "install")
        else:
            # Every start reads the requirements, to see whether they changed.
            reads.add(path, readable.READ, "start" if kind == "requirements" else "install")
    for path in local_application(values):
        if os.path.isdir(path):
            reads.add_tree(path, "start")
        else:
            reads.add(path, readable.READ, "start")
    for path in list(reads.needs):
        for parent in readable.parents(path):
            reads.add(parent, readable.SEARCH, "start")
    return reads


def check_readable(findings, folder, reads):
    """One line for each path that some other user may not read or enter; one for the files of
    a folder that are denied alike, where there are more than two."""
    denials = []
    for path in sorted(reads.needs):
        needed, when = reads.needs[path]
        try:
            denial = readable.denied(path, needed)
        except OSError:
            continue
        if denial:
            key = (os.path.dirname(path), when, frozenset(denial.classes), denial.by_acl)
            denials.append((path, needed, when, denial, key))
    alike = {}
    for path, needed, _, _, key in denials:
        if needed == readable.READ:
            alike.setdefault(key, []).append(path)
    for path, needed, when, denial, key in denials:
        if needed != readable.READ or len(alike[key]) <= 2:
            findings.fault(denied_path(folder, path, needed, when, denial))
        elif alike[key][0] == path:
            findings.fault(denied_files(folder, key[0], alike[key], when, denial))


def who(denial, done, doing, owner="its owner"):
    if denial.by_acl:
        return "has an ACL that keeps some users from {} it".format(doing)
    if denial.classes == {"group", "others"}:
        return "can be {} only by {}".format(done, owner)
    if denial.classes == {"others"}:
        return "can be {} only by {} and {} group".format(done, owner, owner.split()[0])
    return "cannot be {} by the users of {} group, though others may".format(
        done, owner.split()[0])


def consequence(when, denial):
    if denial.by_acl:
        return ("so the application cannot start for them" if when == "start" else
                "so their first start fails")
    return ("so the application cannot start for any other user" if when == "start" else
            "so every other user's first start fails")


def denied_path(folder, path, needed, when, denial):
    shown = shown_path(path, folder)
    if needed == readable.SEARCH:
        text = "{}, a folder on the way to the application, {}, so no other user can start " \
               "it.".format(shown, who(denial, "entered", "entering"))
        mode, act = "a+x", "let every user enter it"
    elif needed & readable.SEARCH:
        text = "{} {}, {}.".format(shown, who(denial, "listed and entered", "listing and entering"),
                                   consequence(when, denial))
        mode, act = "a+rx", "make it readable"
    else:
        text = "{} {}, {}.".format(shown, who(denial, "read", "reading"),
                                   consequence(when, denial))
        mode, act = "a+r", "make it readable"
    if denial.by_acl:
        return "{} Remove the ACL and {}: setfacl -b {} && chmod {} {}".format(
            text, act, quoted(path), mode, quoted(path))
    return "{} {}: chmod {} {}".format(text, act[0].upper() + act[1:], mode, quoted(path))


def denied_files(folder, parent, paths, when, denial):
    names = few(os.path.basename(path) for path in paths)
    text = "{} files in {} {}: {}; {}.".format(
        len(paths), shown_path(parent, folder) + "/" if parent != folder else folder,
        who(denial, "read", "reading", "their owner").replace("has an ACL", "have ACLs"),
        names, consequence(when, denial))
    if denial.by_acl:
        return "{} Remove their ACLs and make them readable: setfacl -R -b {} && chmod -R a+rX " \
               "{}".format(text, quoted(parent), quoted(parent))
    return "{} Make them readable: chmod -R a+rX {}".format(text, quoted(parent))


# The application, as run.sh starts it.

def application_target(words):
    """What `python WORDS` runs, as Python reads its options: ("module", NAME), ("file",
    PATH), ("command", None), or (None, None)."""
    index = 0
    while index < len(words):
        word_ = words[index]
        if word_ == "--":
            return ("file", words[index + 1]) if index + 1 < len(words) else (None, None)
        if word_ == "-":
            return None, None
        if not word_.startswith("-"):
            return "file", word_
        if not word_.startswith("--"):
            for position, letter in enumerate(word_[1:], 1):
                if letter in "mcWX":
                    argument = word_[position + 1:]
                    if not argument:
                        index += 1
                        argument = words[index] if index < len(words) else ""
                    if letter == "m":
                        return "module", argument
                    if letter == "c":
                        return "command", None
                    break
        index += 1
    return None, None


def local_application(values):
    """What the application's folder holds of the application itself: a start runs it from
    there, with the folder on Python's path for a module."""
    kind, name = application_target(values.get("application", []))
    if kind == "file":
        return [name] if os.path.exists(name) else []
    if kind == "module" and name:
        top = name.split(".")[0]
        return [path for path in (top, top + ".py") if os.path.exists(path)]
    return []


def held_as(names, module):
    """How files, by their paths with slashes, hold `module`: "module"; "package" with a
    __main__, which -m runs; "bare", a package without one; or None."""
    path = module.replace(".", "/")
    if path + "/__main__.py" in names:
        return "package"
    if path + ".py" in names or any(name.startswith(path + ".") and name.endswith(".so")
                                    for name in names):
        return "module"
    if any(name.startswith(path + "/") for name in names):
        return "bare"
    return None


def installed_files(wheel):
    """A wheel's files as pip installs them: those of its .data's purelib and platlib too."""
    _, names = resolving.metadata(wheel.path)
    found = set()
    for name in names:
        pieces = name.split("/")
        if len(pieces) > 2 and pieces[0].endswith(".data") and pieces[1] in ("purelib", "platlib"):
            name = "/".join(pieces[2:])
        found.add(name)
    return found


def files_below(base, top):
    """The files of `base`'s `top` and its `top`.py, by their paths from `base`."""
    found = set()
    if os.path.isfile(os.path.join(base, top + ".py")):
        found.add(top + ".py")
    for folder, _, files in os.walk(os.path.join(base, top)):
        found.update(os.path.relpath(os.path.join(folder, name), base).replace(os.sep, "/")
                     for name in files)
    return found


def check_application(findings, values, resolution, versions, arches, projects):
    kind, name = application_target(values.get("application", []))
    words = " ".join(values.get("application", []))
    if kind is None:
        findings.fault("run.sh sets application to ({}), which names neither a module (-m NAME) "
                       "nor a file for Python to run: every start fails. Set it as the kit "
                       "has it, application=(-u -m your_module).".format(words))
        return
    if kind == "file" and not os.path.isfile(name):
        findings.fault("run.sh has the application run the file {} ({}), which the folder "
                       "lacks: every start fails. Put it in the folder, or name the module "
                       "that your package provides: application=(-u -m NAME).".format(
                           name, words))
    if kind != "module":
        return
    if not re.match(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*$", name):
        findings.fault("run.sh has the application run the module '{}' ({}), which is no "
                       "module's name: every start fails. Name the module that your package "
                       "provides: application=(-u -m NAME).".format(name, words))
        return
    top = name.split(".")[0]
    here = held_as(files_below(".", top), name)
    for project in projects:
        for base in (project, os.path.join(project, "src")):
            here = here or held_as(files_below(base, top), name)
    missing, bare = set(), set()
    for target, outcome in resolution.outcomes.items():
        if not outcome.ok:
            continue
        found = here
        for wheel in outcome.wheels:
            if found in ("module", "package"):
                break
            found = held_as(installed_files(wheel), name) or found
        if found is None:
            missing.add(target)
        elif found == "bare":
            bare.add(target)
    resolved = {target for target, outcome in resolution.outcomes.items() if outcome.ok}

    def where(targets):
        return "" if targets == resolved else " " + described(targets, versions, arches)
    if missing:
        findings.fault("run.sh has the application run the module {} ({}), which neither what "
                       "the requirements install{} nor the application's folder provides: "
                       "every start fails once the install is done. Name the module that your "
                       "package provides, or require the package that provides {} in {}."
                       .format(name, words, where(missing), name,
                               " ".join(values["requirements"])))
    if bare:
        findings.fault("run.sh has the application run {} ({}), a package without a __main__ "
                       "module, which Python cannot run{}: every start fails. Add "
                       "{}/__main__.py to the package, or name the module to run.".format(
                           name, words, where(bare), name.replace(".", "/")))


# What pip makes of the requirements on each target.

def wheel_folders(followed):
    return [path for path, kind in followed if kind == "links" and os.path.isdir(path)]


def folders_text(folders):
    return listed(os.path.normpath(folder) + "/" for folder in folders) or "the wheel folders"


def shipped_files(folders):
    """The wheels and source archives in the wheel folders, by project."""
    found = {}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            wheel = resolving.wheel_or_none(path)
            if wheel:
                found.setdefault(wheel.name, []).append(wheel)
            elif name.endswith(pip_inputs.ARCHIVES):
                project = making.normalized(re.sub(r"-[^-]*$", "", name))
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
    if failure.kind == "timeout":
        return ("pip took longer than {} seconds to resolve the requirements {{targets}}, and "
                "was stopped. Check again on a faster network.".format(
                    resolving.PIP_TIME_LIMIT))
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
    if not any(isinstance(each, resolving.Wheel) for each in files):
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
                needed = resolving.glibc_needed(platform)
                if needed and needed > resolving.GLIBC and platform.endswith("_" + arch) and \
                        wheel.tags & resolving.supported(version, arch, [platform]):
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
                dotted(min(needs)), resolving.FLOOR_SYSTEM, dotted(resolving.GLIBC),
                dotted(resolving.GLIBC), where))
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


def check_resolution(findings, resolution, followed, from_index, versions, arches):
    folders = wheel_folders(followed)
    shipped = shipped_files(folders)
    said = {}
    for target in sorted(resolution.outcomes):
        outcome = resolution.outcomes[target]
        if outcome.ok:
            continue
        failure = resolving.Failure(outcome)
        text = failure_text(failure, outcome, shipped, folders, from_index)
        key = text or (failure.name(), failure.requirement, failure.needed_by)
        said.setdefault(key, (failure, set()))[1].add(target)
    for key, (failure, targets) in said.items():
        if isinstance(key, str):
            findings.fault(key.replace("{targets}", described(targets, versions, arches)))
            continue
        wheels = [each for each in shipped[failure.name()] if isinstance(each, resolving.Wheel)]
        for text in wheels_texts(failure, wheels, targets, versions, arches, folders):
            findings.fault(text)
    if resolution.unresolved:
        findings.fault("The check cannot resolve the requirements on Python {}: no Python of "
                       "this machine has pip {} or newer, which resolves for other Pythons. "
                       "Install one, or name it with --with-python.".format(
                           version_runs(resolution.unresolved, versions),
                           dotted(resolving.MANY_PLATFORMS)))


def shipped_pips(folders):
    """The pip wheels in the wheel folders, each with the Pythons that it takes."""
    found = []
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "pip-*.whl"))):
            wheel = resolving.wheel_or_none(path)
            if wheel:
                fields, _ = resolving.metadata(path)
                found.append((making.version_of(wheel.version),
                              dict(fields).get("requires-python", "")))
    return found


def check_old_pips(findings, resolution, followed, versions, arches):
    """Wheels of tags newer than the pip that a target's Python brings on the oldest systems,
    which a start there uses, where the folder ships no pip new enough to use instead: one line
    for each project."""
    folders = wheel_folders(followed)
    pips = shipped_pips(folders)
    told = {}
    for (version, arch), outcome in sorted(resolution.outcomes.items()):
        if not outcome.ok or version not in OLD_PIPS:
            continue
        old = making.version_of(OLD_PIPS[version][0])
        for wheel in outcome.wheels:
            learnt = min(resolving.pip_learnt(platform) for platform in wheel.platforms)
            if learnt > old and not any(pip >= learnt and resolving.admits(takes, version)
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
                          version_runs(unchecked, versions), dotted(resolving.MANY_PLATFORMS),
                          listed(dotted(each) for each in sorted(by))))
    machine = os.uname().machine
    others = [arch for arch in arches if arch != machine]
    if others and any(MACHINE_MARKERS.search(marker) for marker in markers):
        findings.warn("The requirements have markers on platform_machine, which pip evaluates "
                      "for this machine, {}, also where it resolves for {}: check those on "
                      "such a machine.".format(machine, listed(others)))


# The check.

def arguments(argv):
    kit = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(
        prog="kit/check", description="Checks an application's folder before it ships: that "
        "every user's start can read what it needs, and that pip installs the requirements on "
        "each Python version and architecture that users have. Ends with 1 where some user's "
        "start would fail.")
    parser.add_argument("folder", nargs="?", default=os.path.dirname(kit), metavar="FOLDER",
                        help="the application's folder, where run.sh is; by default, the one "
                        "that holds this kit")
    parser.add_argument("--python", action="append", default=[], metavar="X.Y",
                        help="check this Python version only; repeat it for more")
    parser.add_argument("--arch", action="append", default=[], choices=resolving.ARCHES,
                        help="check this architecture only; repeat it for more")
    parser.add_argument("--with-python", action="append", default=[], metavar="PATH",
                        help="resolve with this Python too, which checks its version's markers")
    parser.add_argument("--write-pins", action="store_true",
                        help="write the pins that pip resolved into the requirements file")
    options = parser.parse_args(argv)
    for text in options.python:
        if not re.match(r"3\.\d+$", text) or making.version_of(text) < resolving.OLDEST:
            parser.error("--python takes a version from {} on, as X.Y: not '{}'".format(
                dotted(resolving.OLDEST), text))
    return options


def main(argv):
    options = arguments(argv)
    started = time.monotonic()
    folder = os.path.realpath(options.folder)
    if not os.path.isfile(os.path.join(folder, "run.sh")):
        say("{} holds no run.sh: name the application's folder, where run.sh is.".format(folder))
        return 2
    os.chdir(folder)
    findings = Findings()
    values = read_settings(findings, folder, line_ends(findings, folder))
    versions, arches = [], [arch for arch in resolving.ARCHES
                            if arch in (options.arch or resolving.ARCHES)]
    if values is not None:
        followed = []
        requirements = check_settings(findings, values)
        pip_options = values["pip_source"]
        if requirements:
            try:
                pip_inputs.inputs(requirements, pip_options, followed)
            except OSError as error:
                findings.fault("{}, or a file that it names, cannot be read ({}), so every "
                               "first start fails. Put it in the folder.".format(
                                   requirements, error.strerror or error))
                requirements = None
        for kind, value in pip_inputs.named_inputs(pip_options):
            path = pip_inputs.local(value)
            if kind == "links" and path and not os.path.isdir(path):
                # What pip would make of the requirements without it says no more.
                requirements = None
                findings.fault("pip_source names the wheel folder {}, which the folder lacks, "
                               "so every first start fails. Put the wheels there, or name the "
                               "folder that holds them.".format(value))
        check_readable(findings, folder, what_starts_read(values, followed))
        if requirements:
            versions = check_install(findings, options, values, followed, arches)
    return summary(findings, folder, versions, arches, started)


def check_install(findings, options, values, followed, arches):
    """What pip makes of the requirements on each target, and all that follows from it."""
    requirements = word(values, "requirements")
    pip_options = values["pip_source"]
    work = tempfile.mkdtemp(prefix="kit-check-")
    try:
        runners = resolving.find_runners(options.with_python, pip_options, work)
        newest = max([resolving.NEWEST] + list(runners))
        versions = [(3, minor) for minor in range(resolving.OLDEST[1], newest[1] + 1)]
        if options.python:
            versions = sorted({making.version_of(text) for text in options.python})
        resolution = resolving.resolve_targets(versions, arches, runners, requirements,
                                               pip_options, work, processors())
        lines, option_words = pinning.requirement_lines(requirements)
        from_index = "--no-index" not in pip_options + option_words
        check_resolution(findings, resolution, followed, from_index, versions, arches)
        check_old_pips(findings, resolution, followed, versions, arches)
        for path, kind in followed:
            if kind == "editable":
                findings.fault("The requirements install {} in place (-e), which pip can do "
                               "only in a folder that the user may write, so every other "
                               "user's first start fails. Require it without -e.".format(path))
        projects = [path for path, kind in followed if kind in ("project", "editable")]
        check_application(findings, values, resolution, versions, arches, projects)
        check_markers(findings, lines, resolution, versions, arches)
        if options.write_pins:
            pinning.write_pins(findings, requirements, lines, resolution, versions, arches)
        elif from_index:
            pinning.check_pins(findings, requirements, lines, resolution)
        return versions
    finally:
        shutil.rmtree(work, ignore_errors=True)


def summary(findings, folder, versions, arches, started):
    on = " for Python {} on {}".format(version_runs(versions, versions),
                                       listed(arches)) if versions else ""
    verdict = ("some users' starts would fail: mend the faults, then check again"
               if findings.faults else "every user's start can install it")
    say("Checked {}{} in {:.1f} s: {}, {}; {}.".format(
        folder, on, time.monotonic() - started, plural(findings.faults, "fault"),
        plural(findings.warnings, "warning"), verdict))
    return 1 if findings.faults else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except SetupFailed as error:
        say(str(error))
        sys.exit(2)
    except BrokenPipeError:
        # Read by a program that stopped reading, as head does: the rest goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
