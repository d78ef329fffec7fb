"""kit/check, the author's check of an application's folder: end to end on small folders that
each hold one fault, with this machine's own Python and pip, offline, and the pieces whose
faults would be hard to see from its lines."""

import errno
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

import support
import install_findings
import pinning
import readable
import resolving
from application import application_target
from findings import Findings
from inputs import Inputs, Source
from wheels import Wheel
from wording import described

# A target Python that a start on this machine resolves for with its own markers.
HERE = "{}.{}".format(*sys.version_info[:2])
CHECK_TIME_LIMIT = 180
START_TIME_LIMIT = 120
# The cache where the check keeps the pip that it unpacked, for all of these tests.
cache = None


def setUpModule():
    global cache
    cache = tempfile.mkdtemp(prefix="kit-test-cache-")


def tearDownModule():
    shutil.rmtree(cache, ignore_errors=True)


def built(folder, name, version, tag="py3-none-any", metadata="", files=None):
    """A wheel of support.wheel's with other tags, and more lines of metadata: pip's download
    reads no more of it than those and its name."""
    path = support.wheel(folder, name, version, files or {name + "/__init__.py": ""})
    with zipfile.ZipFile(path) as archive:
        members = {member: archive.read(member) for member in archive.namelist()}
    os.remove(path)
    info = "{}-{}.dist-info/".format(name, version)
    members[info + "METADATA"] += metadata.encode()
    members[info + "WHEEL"] = members[info + "WHEEL"].replace(b"py3-none-any", tag.encode())
    path = os.path.join(folder, "{}-{}-{}.whl".format(name, version, tag))
    with zipfile.ZipFile(path, "w") as archive:
        for member, data in sorted(members.items()):
            archive.writestr(member, data)
    return path


def tally(folder, with_main=True):
    files = {"tally/__init__.py": "", "tally/__main__.py": "print('Tally')\n"}
    if not with_main:
        del files["tally/__main__.py"]
    return support.wheel(folder, "tally", "1.0", files)


def application(test, requirements="tally==1.0\n", run_sh=None):
    """An application's folder, in a folder that every user may enter: the example's run.sh
    and kit, its requirements, and a wheels folder with tally's wheel, each readable by all."""
    root = support.temporary_folder(test)
    os.chmod(root, 0o755)
    app = os.path.join(root, "app")
    os.mkdir(app)
    shutil.copy(os.path.join(support.EXAMPLE, "run.sh"), app)
    shutil.copytree(support.KIT, os.path.join(app, "kit"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    support.write(os.path.join(app, "requirements.txt"), requirements)
    tally(os.path.join(app, "wheels"))
    for top, folders, files in os.walk(app):
        os.chmod(top, 0o755)
        for name in files:
            path = os.path.join(top, name)
            os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)
    if run_sh:
        with open(os.path.join(app, "run.sh")) as file:
            text = file.read()
        for old, new in run_sh.items():
            assert old in text, old
            text = text.replace(old, new)
        with open(os.path.join(app, "run.sh"), "w") as file:
            file.write(text)
    return app


def check(test, app, *options, entry=None, variables=None):
    """kit/check's status and lines, run by this Python, or by its bash entry, with `variables`
    set; ended with all that it started if it runs past the time limit."""
    command = entry or [sys.executable, "-I", "-S", "-B", os.path.join(app, "kit", "author",
                                                                  "check.py")]
    process = subprocess.Popen(command + list(options) + ([] if entry else [app]),
                               env=dict(os.environ, XDG_CACHE_HOME=cache, **variables or {}),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=CHECK_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("kit/check ran past {} seconds".format(CHECK_TIME_LIMIT))
    return process.returncode, output.splitlines()


def faults(lines):
    return [line for line in lines if line.startswith("Fault: ")]


def acl(entries):
    """The bytes of a POSIX ACL as Linux keeps it: (tag, permissions, id) entries."""
    undefined = 0xFFFFFFFF
    return struct.pack("<I", readable.ACL_VERSION) + b"".join(
        struct.pack("<HHI", tag, perm, undefined if ident is None else ident)
        for tag, perm, ident in entries)


def set_acl(test, path, entries):
    try:
        os.setxattr(path, readable.ACL_ATTRIBUTE, acl(entries))
    except OSError as error:
        if error.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            raise
        test.skipTest("this file system keeps no ACLs: {}".format(error))


# An ACL that lets everyone read, but for one named user.
DENYING_ACL = [(readable.USER_OBJ, 6, None), (readable.USER, 0, 12345),
               (readable.GROUP_OBJ, 4, None), (readable.MASK, 4, None),
               (readable.OTHER, 4, None)]


def simple_index(root, wheels):
    """A package index of local files, as pip reads a file: URL: a page of links for each
    project; its URL."""
    for path in wheels:
        with open(os.path.join(os.path.dirname(path), "index.html"), "a") as page:
            page.write('<a href="{0}">{0}</a>\n'.format(os.path.basename(path)))
    return "file://" + os.path.join(root, "simple")


class Quiet:
    """Standard output taken away, for what a step prints while a test looks at its count."""

    def __enter__(self):
        self.held = os.dup(1)
        sys.stdout.flush()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exception):
        sys.stdout.flush()
        os.dup2(self.held, 1)
        os.close(self.held)


class Example(unittest.TestCase):
    def test_the_example_passes_on_every_target(self):
        app = application(self)

        status, lines = check(self, app, entry=[os.path.join(app, "kit", "check")])

        self.assertEqual(faults(lines), [])
        self.assertEqual(status, 0, lines)
        self.assertRegex(lines[-1], r"^Checked {}, whose kit is of level 1, for Python "
                         r"3\.6\u20133\.\d+ on x86_64, aarch64 "
                         r"and armv7l in .*: 0 faults".format(app))


class Readable(unittest.TestCase):
    """What other users may not read, judged by the permissions, not by the author's access:
    the tests run as root, who may read anything."""

    def assert_named(self, app, change, *words):
        change(app)
        status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")
        found = faults(lines)
        self.assertEqual(len(found), 1, lines)
        for word in words:
            self.assertIn(word, found[0])
        self.assertEqual(status, 1)

    def test_what_a_start_reads_is_named_with_its_fix(self):
        wheel = "wheels/tally-1.0-py3-none-any.whl"
        cases = [
            ("a wheel that only its owner reads",
             lambda app: os.chmod(os.path.join(app, wheel), 0o600),
             (wheel + " can be read only by its owner", "first start fails",
              "chmod a+r '{app}/" + wheel + "'")),
            # Its group's users get the group's bits, not the others'.
            ("run.sh that its group may not read",
             lambda app: os.chmod(os.path.join(app, "run.sh"), 0o604),
             ("run.sh cannot be read by the users of its group", "cannot start",
              "chmod a+r '{app}/run.sh'")),
            ("a wheels folder that only its owner enters",
             lambda app: os.chmod(os.path.join(app, "wheels"), 0o700),
             ("wheels can be listed and entered only by its owner",
              "chmod a+rx '{app}/wheels'")),
            ("a folder on the way that others may not enter",
             lambda app: os.chmod(os.path.dirname(app), 0o750),
             ("{root}, a folder on the way to the application, can be entered only by its "
              "owner and its group", "chmod a+x '{root}'")),
        ]
        for name, change, words in cases:
            with self.subTest(name):
                app = application(self)
                self.assert_named(app, change, *(word.format(app=app, root=os.path.dirname(app))
                                                 for word in words))

    def test_a_kit_file_that_its_owner_alone_reads(self):
        app = application(self)
        for name in ("making.py", "messages.py", "stamp.py"):
            os.chmod(os.path.join(app, "kit", "start", name), 0o600)

        status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

        # Alike in one folder: one line, with one command for all.
        self.assertEqual(len(faults(lines)), 1, lines)
        self.assertIn("3 files in kit/start/ can be read only by their owner", lines[0])
        self.assertIn("chmod -R a+rX '{}/kit/start'".format(app), lines[0])
        self.assertEqual(status, 1)

    def test_an_acl_that_denies_a_user(self):
        app = application(self)
        set_acl(self, os.path.join(app, "requirements.txt"), DENYING_ACL)

        self.assert_named(app, lambda app: None, "requirements.txt has an ACL",
                          "setfacl -b '{}/requirements.txt'".format(app))

    def test_the_launcher_beside_run_sh_is_run_by_every_user(self):
        """Its script and binaries, readable and executable by all, through the folders on the
        way; a licence, which no start reads, warned of; none at all, as with the package."""
        def beside(name, mode, target=None):
            def change(app):
                path = os.path.join(app, name)
                if target:
                    os.symlink(target.format(root=os.path.dirname(app)), path)
                    path = os.path.realpath(path)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copy(os.path.join(support.REPOSITORY, "dist", "launcher"), path)
                os.chmod(path, mode)
            return change
        cases = [
            ("the launcher that only its owner may run", [beside("launcher", 0o700)],
             ["launcher can be read and run only by its owner, so the application cannot "
              "start for any other user. Make it readable and executable: chmod a+rx "
              "'{app}/launcher'"], []),
            ("a binary that no one may run", [beside("launcher", 0o755),
                                              beside("launcher-aarch64", 0o600)],
             ["launcher-aarch64 cannot be run by any user, so the application cannot start "
              "on aarch64", "chmod a+rx '{app}/launcher-aarch64'"], []),
            ("a binary that others may run, not read", [beside("launcher-armv7l", 0o711)],
             ["launcher-armv7l can be read only by its owner, though others may run it",
              "for any other user on armv7l the launcher never ends"], []),
            ("an ACL that keeps one user from it",
             [beside("launcher", 0o755), lambda app: set_acl(self, os.path.join(
                 app, "launcher"), [(readable.USER_OBJ, 7, None), (readable.USER, 0, 12345),
                                    (readable.GROUP_OBJ, 5, None), (readable.MASK, 5, None),
                                    (readable.OTHER, 5, None)])],
             ["launcher has an ACL that keeps some users from reading and running it, so the "
              "application cannot start for them", "setfacl -b '{app}/launcher' && chmod "
              "a+rx '{app}/launcher'"], []),
            ("a binary in a folder that others may not enter",
             [beside("launcher-x86_64", 0o755, "{root}/bin/launcher-x86_64"),
              lambda app: os.chmod(os.path.join(os.path.dirname(app), "bin"), 0o700)],
             ["{root}/bin, a folder on the way to the application, can be entered only by its "
              "owner", "chmod a+x '{root}/bin'"], []),
            ("the launcher and its binaries for every user",
             [beside(name, 0o755) for name in ("launcher", "launcher-x86_64",
                                               "launcher-aarch64", "launcher-armv7l")], [], []),
            ("no launcher, as with the package", [], [], []),
            ("a LICENSE that only its owner may read",
             [beside("launcher", 0o755), beside("LICENSE", 0o600)], [],
             ["LICENSE can be read only by its owner: other users cannot read the terms that "
              "it gives, though the application starts for them", "chmod a+r '{app}/LICENSE'"]),
        ]
        for name, changes, fault_words, warning_words in cases:
            with self.subTest(name):
                app = application(self)
                for change in changes:
                    change(app)

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

                warned = [line for line in lines if line.startswith("Warning: ")]
                for found, words in ((faults(lines), fault_words), (warned, warning_words)):
                    self.assertEqual(len(found), 1 if words else 0, lines)
                    for word in words:
                        self.assertIn(word.format(app=app, root=os.path.dirname(app)), found[0])
                self.assertEqual(status, 1 if fault_words else 0)

    def test_permissions_as_the_kernel_judges_them(self):
        folder = support.temporary_folder(self)
        path = os.path.join(folder, "file")
        support.write(path, "")
        R = readable.READ
        cases = [
            ("mode for all", 0o644, None, None),
            ("mode for the owner", 0o600, None, ({"group", "others"}, False)),
            ("mode without the group", 0o604, None, ({"group"}, False)),
            ("a named user denied", 0o644, DENYING_ACL, ({"named"}, True)),
            ("a named user allowed", 0o644,
             [(readable.USER_OBJ, 6, None), (readable.USER, 4, 12345),
              (readable.GROUP_OBJ, 4, None), (readable.MASK, 4, None),
              (readable.OTHER, 4, None)], None),
            # The mask limits the group and the named entries, not the others.
            ("a mask without read", 0o644,
             [(readable.USER_OBJ, 6, None), (readable.GROUP_OBJ, 4, None),
              (readable.GROUP, 4, 4321), (readable.MASK, 0, None),
              (readable.OTHER, 4, None)], ({"group", "named"}, True)),
            ("others denied in the ACL", 0o644,
             [(readable.USER_OBJ, 6, None), (readable.USER, 4, 12345),
              (readable.GROUP_OBJ, 4, None), (readable.MASK, 4, None),
              (readable.OTHER, 0, None)], ({"others"}, False)),
        ]
        for name, mode, entries, expected in cases:
            with self.subTest(name):
                os.remove(path)
                support.write(path, "")
                os.chmod(path, mode)
                if entries:
                    set_acl(self, path, entries)
                denial = readable.denied(path, R)
                self.assertEqual(denial and (denial.classes, denial.by_acl), expected)


def with_crs(path, chosen):
    """The lines of `path` whose numbers `chosen` picks from its lines ended with a CR; their
    numbers."""
    with open(path, "rb") as file:
        lines = file.read().split(b"\n")
    numbers = chosen(lines[:-1])
    with open(path, "wb") as file:
        file.write(b"\n".join(line + b"\r" if number in numbers else line
                               for number, line in enumerate(lines, 1)))
    return numbers


def start(test, app):
    """A start of the application, as the launcher makes one, `bash ./run.sh` in its folder, by
    a user whose home is the test's own: its status and lines."""
    home = support.temporary_folder(test)
    variables = {name: value for name, value in os.environ.items()
                 if not name.startswith(("XDG_", "PIP_"))}
    process = subprocess.Popen(["bash", "./run.sh"], cwd=app, env=dict(variables, HOME=home),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=START_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("the start ran past {} seconds".format(START_TIME_LIMIT))
    return process.returncode, output.splitlines()


def first(taken):
    """Picks the number of the first line that `taken` takes by its text."""
    return lambda lines: [next(number for number, line in enumerate(lines, 1) if taken(line))]


class LineEnds(unittest.TestCase):
    def test_each_line_with_a_cr_is_told_as_a_start_takes_it(self):
        """A fault where a real start of the folder fails, a warning where it runs on."""
        cases = [
            ("a comment among the settings", "run.sh",
             first(lambda line: line.startswith(b"# The version of the kit")), [],
             ["run.sh line {} holds a CR within a comment, which bash leaves out, so the start "
              "runs. Save it with Unix line ends (LF), for example with: dos2unix '{path}'"]),
            ("the line that sources the kit, in its comment", "run.sh",
             first(lambda line: line.startswith(b". ")), [],
             ["run.sh line {} holds a CR within a comment"]),
            ("a blank line", "run.sh", first(lambda line: line == b""), [],
             ["run.sh line {} holds only a CR, which bash takes for a command"]),
            ("the first line, which the start reads", "run.sh", lambda lines: [1],
             ["run.sh has Windows line ends (CR LF) on its first line, which every start reads "
              "to tell them: every start stops there"], []),
            ("every line", "run.sh", lambda lines: list(range(1, len(lines) + 1)),
             ["run.sh has Windows line ends (CR LF) on its first line", "dos2unix '{path}'"],
             []),
            ("a setting", "run.sh", first(lambda line: line == b"hand_over=kit"),
             ["run.sh line {} sets hand_over to 'kit' followed by a CR, which bash keeps in the "
              "value: every start takes hand_over with the CR. Save it with Unix line ends (LF), "
              "for example with: dos2unix '{path}'"], []),
            ("a setting of a list", "run.sh", first(lambda line: line.startswith(b"pip_source=(")),
             ["run.sh line {} sets pip_source to '(--no-index --find-links wheels)' followed by "
              "a CR, which bash takes for one word"], []),
            ("the last line", "run.sh", first(lambda line: line == b"set_up_and_start"),
             ["run.sh line {} holds a CR, which bash keeps in the word that it ends: every start "
              "runs that line with 'set_up_and_start' followed by a CR in place of "
              "set_up_and_start"], []),
            # Past the first line, which is all that a start looks at.
            ("the kit's Python past its first line", "kit/start/messages.py",
             lambda lines: list(range(2, len(lines) + 1)), [],
             ["kit/start/messages.py lines {} hold a CR, which Python reads as a line end"]),
        ]
        for name, file, chosen, fault_words, warning_words in cases:
            with self.subTest(name):
                app = application(self)
                path = os.path.join(app, file)
                numbers = with_crs(path, chosen)
                shown = "{}\u2013{}".format(numbers[0], numbers[-1]) if len(numbers) > 1 else \
                    numbers[0]

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")
                started, said = start(self, app)

                warned = [line for line in lines if line.startswith("Warning: ")]
                for found, words in ((faults(lines), fault_words), (warned, warning_words)):
                    self.assertEqual(len(found), 1 if words else 0, lines)
                    for word in words:
                        self.assertIn(word.format(shown, path=path), found[0])
                self.assertEqual(status, 1 if fault_words else 0)
                self.assertEqual(started != 0, bool(fault_words), said)

    def test_windows_line_ends_are_named_and_the_rest_still_checked(self):
        cases = [("kit/start/making.py", 0, "kit/start/making.py has Windows line ends"),
                 ("run.sh", 0, "run.sh has Windows line ends")]
        for name, after, words in cases:
            with self.subTest(name):
                app = application(self, run_sh={"hand_over=kit": "hand_over=kitt"})
                path = os.path.join(app, name)
                with open(path, "rb") as file:
                    lines = file.read().split(b"\n")
                with open(path, "wb") as file:
                    file.write(b"\n".join(lines[:after] + [b"\r\n".join(lines[after:])]))

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

                self.assertEqual(len(faults(lines)), 2, lines)
                self.assertIn(words, lines[0])
                self.assertIn("dos2unix '{}'".format(path), lines[0])
                # Read from a copy without the CRs.
                self.assertIn("hand_over to 'kitt'", lines[1])
                self.assertEqual(status, 1)


class OwnKit(unittest.TestCase):
    """The check judges a folder with that folder's own kit, which may not be the check's: what
    a start of the folder does is its kit's to say."""

    def test_the_folders_kit_chooses_the_pip_that_its_starts_use(self):
        checker, checked = application(self), application(self)
        with open(os.path.join(checked, "kit", "start", "shared_pip.py"), "a") as file:
            file.write("\n\nchosen = pip_wheel\n\n\ndef pip_wheel(pip_source):\n"
                       "    open(os.path.join(os.path.dirname(__file__), 'asked'), 'w').close()\n"
                       "    return chosen(pip_source)\n")

        status, lines = check(self, checked, "--python", HERE, "--arch", "x86_64", checked,
                              entry=[os.path.join(checker, "kit", "check")])

        self.assertEqual((status, faults(lines)), (0, []), lines)
        self.assertTrue(os.path.exists(os.path.join(checked, "kit", "start", "asked")))
        self.assertIn("{}, whose kit is of level 1, for".format(checked), lines[-1])

    def test_a_newer_kit_is_left_to_its_own_check(self):
        checker, checked = application(self), application(self)
        path = os.path.join(checked, "kit", "setup.sh")
        with open(path) as file:
            text = file.read()
        support.write(path, text.replace("\nkit_level=1\n", "\nkit_level=2\n"))

        status, lines = check(self, checked, checked, entry=[os.path.join(checker, "kit", "check")])

        self.assertEqual(len(faults(lines)), 1, lines)
        self.assertIn("kit/ holds a kit of level 2, newer than this check's, of level 1", lines[0])
        self.assertEqual(status, 1)


class Settings(unittest.TestCase):
    def test_settings_that_a_start_refuses(self):
        cases = [
            ({"hand_over=kit": "hand_over=kitt"}, "hand_over to 'kitt'"),
            ({"app_id=tally": "app_id=my/tally"}, "app_id to 'my/tally'"),
            ({"app_id=tally": "app_id=.tally"}, "app_id to '.tally'"),
            ({"app_id=tally": "app_id="}, "app_id to ''"),
            ({"requirements=requirements.txt": "requirements=missing.txt"},
             "requirements file 'missing.txt', which the folder lacks"),
            ({"application=(-u -m tally)": "application=(-u -m tallyho)"},
             "the module tallyho (-u -m tallyho), which neither"),
            ({"application=(-u -m tally)": "application=(-u main.py)"},
             "the file main.py (-u main.py), which the folder lacks"),
            ({"install_wait_limit=600": "install_wait_limit=ten"},
             "install_wait_limit to 'ten'"),
            ({"set_up_and_start": "exit 3\nset_up_and_start"}, "run.sh ended with status 3"),
        ]
        for change, words in cases:
            with self.subTest(change):
                app = application(self, run_sh=change)

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

                self.assertEqual(len(faults(lines)), 1, lines)
                self.assertIn(words, lines[0])
                self.assertEqual(status, 1)

    def test_an_older_kit_is_not_run(self):
        app = application(self)
        # An older kit would set up and start the application.
        support.write(os.path.join(app, "kit", "setup.sh"),
                      "set_up_and_start() { touch started; }\n")

        status, lines = check(self, app)

        self.assertEqual(len(faults(lines)), 1, lines)
        self.assertIn("kit/ holds an older kit than this check", lines[0])
        self.assertFalse(os.path.exists(os.path.join(app, "started")))
        self.assertEqual(status, 1)

    def test_what_the_application_runs_is_found(self):
        cases = [
            # A module of a package in a wheel that a requirement installs.
            ("application=(-u -m tally)", {}, True, None),
            ("application=(-X dev -um tally.__main__)", {}, True, None),
            # A module in the folder, which a start runs from there.
            ("application=(-u -m helper)", {"helper.py": ""}, True, None),
            ("application=(-W ignore main.py)", {"main.py": ""}, True, None),
            ("application=(-u -m tally)", {}, False, "a package without a __main__"),
        ]
        for setting, files, with_main, words in cases:
            with self.subTest(setting=setting, files=files, with_main=with_main):
                app = application(self, run_sh={"application=(-u -m tally)": setting})
                for name, text in files.items():
                    support.write(os.path.join(app, name), text)
                if not with_main:
                    shutil.rmtree(os.path.join(app, "wheels"))
                    tally(os.path.join(app, "wheels"), with_main=False)

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

                found = faults(lines)
                if words:
                    self.assertEqual(len(found), 1, lines)
                    self.assertIn(words, found[0])
                else:
                    self.assertEqual(found, [], lines)
                self.assertEqual(status, 1 if words else 0)


class Markers(unittest.TestCase):
    def test_markers_are_evaluated_by_a_python_of_the_target(self):
        # No wheel of absent: only a Python 3.0 would ask for it.
        app = application(self, "tally==1.0\nabsent==1.0; python_version < '3.1'\n")

        status, lines = check(self, app, "--python", HERE, "--python", "3.99", "--arch",
                              "x86_64")

        self.assertEqual(faults(lines), [], lines)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("markers on the Python version were not checked for Python 3.99, which "
                      "this machine lacks", lines[0])
        self.assertEqual(status, 0)


class Wheels(unittest.TestCase):
    """Requirements that pip cannot meet from the wheels folder on some targets, named with
    the targets, in few words."""

    def test_a_compiled_wheel_for_one_python(self):
        app = application(self, "tally==1.0\nfast==2.0\n")
        built(os.path.join(app, "wheels"), "fast", "2.0", "cp311-cp311-linux_x86_64")

        status, lines = check(self, app, "--python", "3.10", "--python", "3.11", "--python",
                              "3.12")

        found = faults(lines)
        self.assertEqual(len(found), 1, lines)
        self.assertIn("fast==2.0 has no wheel in wheels/ for Python 3.10 and 3.12, all "
                      "architectures, and for Python 3.11 on aarch64 and armv7l", found[0])
        self.assertIn("holds only fast-2.0-cp311-cp311-linux_x86_64.whl, for Python 3.11 on "
                      "x86_64", found[0])
        self.assertEqual(status, 1)

    def test_what_no_target_can_install(self):
        cases = [
            ("a source archive alone", "slow-1.0.tar.gz",
             "Only a source archive provides slow (slow-1.0.tar.gz)"),
            ("a wheel for a newer glibc", "slow-1.0-py3-none-manylinux_2_28_x86_64.whl",
             "slow's wheels for Python {}, on x86_64 install only where glibc is 2.28"),
            ("nothing at all", None, "wheels/ holds nothing of slow (slow==1.0), so"),
        ]
        for name, file, words in cases:
            with self.subTest(name):
                app = application(self, "tally==1.0\nslow==1.0\n")
                if file and file.endswith(".whl"):
                    built(os.path.join(app, "wheels"), "slow", "1.0", file.split("-", 2)[2][:-4])
                elif file:
                    support.write(os.path.join(app, "wheels", file), "")

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

                found = faults(lines)
                self.assertEqual(len(found), 1, lines)
                self.assertIn(words.format(HERE).replace(", on x86_64", ""), found[0])
                self.assertEqual(status, 1)

    def test_a_tag_that_the_old_systems_pip_does_not_know(self):
        app = application(self, "tally==1.0\nnum==1.0\n")
        for python in ("cp37-cp37m", "cp38-cp38"):
            built(os.path.join(app, "wheels"), "num", "1.0",
                  python + "-manylinux_2_17_x86_64.manylinux2014_x86_64")

        status, lines = check(self, app, "--python", "3.7", "--python", "3.8", "--arch",
                              "x86_64")

        # Ubuntu 20.04's pip 20.0, of Python 3.8, knows manylinux2014.
        found = faults(lines)
        self.assertEqual(len(found), 1, lines)
        self.assertIn("num's wheels for Python 3.7 (num-1.0-cp37-cp37m-manylinux_2_17_x86_64."
                      "manylinux2014_x86_64.whl) need pip 19.3 or newer", found[0])
        self.assertIn("pip 18.1 (Python 3.7 on Debian 10)", found[0])
        self.assertIn("pip download pip==21.3.1 -d '{}/wheels'".format(app), found[0])
        self.assertEqual(status, 1)

    def test_a_shipped_pip_new_enough_for_the_tag(self):
        folder = support.temporary_folder(self)
        support.in_folder(self, folder)
        num = Wheel(built("wheels", "num", "1.0", "cp37-cp37m-manylinux2014_x86_64"))
        outcome = resolving.Outcome(0, "", [num.path], None)
        resolution = resolving.Resolution()
        resolution.outcomes[(3, 7), "x86_64"] = outcome
        inputs = Inputs("requirements.txt")
        inputs.sources.append(Source("links", "wheels", []))
        cases = [("21.3.1", ">=3.6", 0), ("19.3", ">=2.7,!=3.0.*,!=3.1.*", 0),
                 # Too old for the tag, or not for this Python.
                 ("19.2.3", ">=2.7", 1), ("24.0", ">=3.8", 1)]
        for version, takes, expected in cases:
            with self.subTest(version=version, takes=takes):
                for old in os.listdir("wheels"):
                    if old.startswith("pip-"):
                        os.remove(os.path.join("wheels", old))
                built("wheels", "pip", version, metadata="Requires-Python: {}\n".format(takes))
                findings = Findings()

                with Quiet():
                    install_findings.check_old_pips(findings, resolution, inputs, [(3, 7)],
                                                    ["x86_64"])

                self.assertEqual(findings.faults, expected)


class Builds(unittest.TestCase):
    """A newer source archive beside an older wheel: a start takes the wheel, as the check
    resolves; a setting that lets pip build it is what the check cannot judge."""

    def test_a_setting_that_lets_pip_build(self):
        cases = [("", None, None),
                 ("--only-binary :all:\n", None, None),
                 ("--no-binary srconly\n", "requirements.txt", "--no-binary srconly"),
                 ("", "pip_source", "--prefer-binary")]
        for requirements, where, setting in cases:
            with self.subTest(requirements=requirements, setting=setting):
                app = application(
                    self, requirements + "tally==1.0\nsrconly>=1.0\n", run_sh={
                        "pip_source=(--no-index --find-links wheels)":
                        "pip_source=(--no-index --find-links wheels {})".format(
                            setting if where == "pip_source" else "")})
                built(os.path.join(app, "wheels"), "srconly", "1.0")
                support.source_archive(os.path.join(app, "wheels"), "srconly", "1.1")

                status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

                warned = [line for line in lines if line.startswith("Warning: ")]
                self.assertEqual((status, faults(lines)), (0, []), lines)
                if where:
                    self.assertEqual(len(warned), 1, lines)
                    self.assertTrue(warned[0].startswith(
                        "Warning: {} lets pip build from source ({}), which a start then does "
                        "where it picks a source archive: the check resolved with wheels "
                        "alone".format(where, setting)), warned[0])
                else:
                    self.assertEqual(warned, [])


class Index(unittest.TestCase):
    """From an index, here one of local files: requirements without pins, and their pins."""

    def indexed(self, requirements):
        app = application(self, requirements)
        root = os.path.dirname(app)
        simple = os.path.join(root, "simple")
        wheels = [tally(os.path.join(simple, "tally")),
                  built(os.path.join(simple, "web"), "web", "3.0", metadata="Requires-Dist: sig\n"),
                  built(os.path.join(simple, "sig"), "sig", "1.0"),
                  built(os.path.join(simple, "sig"), "sig", "2.0",
                        metadata="Requires-Python: >=3.8\n")]
        url = simple_index(root, wheels)
        shutil.rmtree(os.path.join(app, "wheels"))
        with open(os.path.join(app, "run.sh")) as file:
            text = file.read()
        with open(os.path.join(app, "run.sh"), "w") as file:
            file.write(text.replace("pip_source=(--no-index --find-links wheels)",
                                    "pip_source=(--index-url {})".format(url)))
        return app

    def test_a_mirror_in_the_authors_pip_conf(self):
        """As a start reads it: the index that pip_source leaves to the user's settings."""
        app = self.indexed("tally==1.0\n")
        with open(os.path.join(app, "run.sh")) as file:
            text = file.read()
        url = re.search(r"pip_source=\(--index-url (\S+)\)", text).group(1)
        with open(os.path.join(app, "run.sh"), "w") as file:
            file.write(text.replace("pip_source=(--index-url {})".format(url), "pip_source=()"))
        config = os.path.join(os.path.dirname(app), "config")
        support.write(os.path.join(config, "pip", "pip.conf"),
                      "[global]\nindex-url = {}\nretries = 0\n".format(url))

        status, lines = check(self, app, "--python", HERE, "--arch", "x86_64",
                              variables={"XDG_CONFIG_HOME": config, "PIP_INDEX_URL": ""})

        self.assertEqual((status, faults(lines)), (0, []), lines)

    def test_requirements_without_pins_are_named(self):
        cases = [("sig>=1", True), ("sig==1.*", True), ("sig", True), ("sig==1.0", False),
                 ("sig===1.0", False), ("sig == 1.0 ; python_version >= '3'", False)]
        for line, named in cases:
            with self.subTest(line):
                app = self.indexed("tally==1.0\n{}\n".format(line))

                status, lines = check(self, app, "--python", "3.7", "--arch", "x86_64")

                warned = [each for each in lines if "without a pin" in each]
                self.assertEqual(faults(lines), [], lines)
                self.assertEqual(len(warned), 1 if named else 0, lines)
                if named:
                    self.assertIn("names sig without a pin", warned[0])
                    self.assertIn("sig==1.0", warned[0])
                self.assertEqual(status, 0)

    def test_what_they_need_in_turn(self):
        app = self.indexed("tally==1.0\nweb==3.0\n")

        status, lines = check(self, app, "--python", HERE, "--arch", "x86_64")

        self.assertEqual(len(lines), 2, lines)
        self.assertIn("requirements.txt pins none of sig, which the requirements need in turn",
                      lines[0])
        self.assertEqual(status, 0)

    def test_pins_written_with_markers_where_pythons_differ(self):
        app = self.indexed("# What Tally needs.\ntally==1.0\nweb  # the site\n")

        status, lines = check(self, app, "--write-pins", "--python", "3.7", "--python", "3.8",
                              "--arch", "x86_64", "--arch", "aarch64")

        self.assertEqual(faults(lines), [], lines)
        with open(os.path.join(app, "requirements.txt")) as file:
            self.assertEqual(file.read().splitlines(), [
                "# Pinned by kit/check --write-pins for Python 3.7 and 3.8 on x86_64 and "
                "aarch64: run it again after a change.",
                "# What Tally needs.",
                "tally==1.0",
                "web==3.0  # the site",
                "# What they need in turn:",
                'sig==1.0; python_version < "3.8"',
                'sig==2.0; python_version >= "3.8"'])
        status, lines = check(self, app, "--python", "3.7", "--python", "3.8", "--arch",
                              "x86_64")
        self.assertFalse([line for line in lines if "pin" in line], lines)


class Pieces(unittest.TestCase):
    VERSIONS = [(3, minor) for minor in range(6, 15)]
    ARCHES = ["x86_64", "aarch64", "armv7l"]

    def test_targets_in_few_words(self):
        every = {(version, arch) for version in self.VERSIONS for arch in self.ARCHES}
        cases = [
            (every, "on Python 3.6\u20133.14, all architectures"),
            (every - {((3, 11), "x86_64")}, "on Python 3.6\u20133.10 and 3.12\u20133.14, all "
             "architectures, and on Python 3.11 on aarch64 and armv7l"),
            ({(version, arch) for version in self.VERSIONS for arch in ("aarch64", "armv7l")},
             "on aarch64 and armv7l"),
            ({((3, 6), "x86_64"), ((3, 7), "x86_64"), ((3, 9), "x86_64")},
             "on Python 3.6, 3.7 and 3.9 on x86_64"),
        ]
        for targets, expected in cases:
            with self.subTest(expected):
                self.assertEqual(described(targets, self.VERSIONS, self.ARCHES), expected)

    def test_markers_for_the_targets_that_picked_a_version(self):
        def on(versions, arches=self.ARCHES):
            return {(version, arch) for version in versions for arch in arches}
        cases = [
            (on(self.VERSIONS), ""),
            (on(self.VERSIONS[:2]), 'python_version < "3.8"'),
            (on(self.VERSIONS[2:]), 'python_version >= "3.8"'),
            (on(self.VERSIONS[2:4]), 'python_version >= "3.8" and python_version < "3.10"'),
            (on(self.VERSIONS, ["armv7l"]), 'platform_machine == "armv7l"'),
            (on(self.VERSIONS[:1], ["x86_64"]),
             '(python_version < "3.7") and (platform_machine == "x86_64")'),
        ]
        for targets, expected in cases:
            with self.subTest(expected):
                self.assertEqual(pinning.marker_for(targets, self.VERSIONS, self.ARCHES),
                                 expected)

    def test_what_the_application_runs(self):
        cases = [(["-u", "-m", "tally"], ("module", "tally")),
                 (["-um", "tally"], ("module", "tally")),
                 (["-mtally.app"], ("module", "tally.app")),
                 (["-W", "ignore", "-X", "dev", "-m", "tally"], ("module", "tally")),
                 (["-Wignore", "app.py", "-m", "x"], ("file", "app.py")),
                 (["-c", "import tally"], ("command", None)),
                 (["--", "-app.py"], ("file", "-app.py")),
                 (["-u"], (None, None))]
        for words, expected in cases:
            with self.subTest(words):
                self.assertEqual(application_target(words), expected)

    def test_what_pip_said(self):
        cases = [
            ("ERROR: Could not find a version that satisfies the requirement missing>=1 (from "
             "app) (from versions: none)\nERROR: No matching distribution found for missing>=1\n",
             ("missing", "missing>=1", "app", "")),
            ("  Could not find a version that satisfies the requirement foo==1.0 (from -r "
             "r.txt (line 1)) (from versions: 0.9, 1.1)\nNo matching distribution found for "
             "foo==1.0 (from -r r.txt (line 1))\n", ("missing", "foo==1.0", None, "0.9, 1.1")),
            ("ERROR: Package 'newer' requires a different Python: 3.6.0 not in '>=3.8'\n",
             ("python", "newer", None, None)),
            ("newer requires Python '>=3.8' but the running Python is 3.6.15\n",
             ("python", "newer", None, None)),
            ("WARNING: Retrying after connection broken by 'NewConnectionError('<pip>: Failed "
             "to establish a new connection')': /simple/sig/\nERROR: Could not find a version "
             "that satisfies the requirement sig (from versions: none)\n",
             ("network", None, None, None)),
            ("Traceback (most recent call last):\nModuleNotFoundError: No module named "
             "'distutils'\n", ("broken", None, None, None)),
        ]
        for output, expected in cases:
            with self.subTest(output[:40]):
                failure = resolving.Failure(resolving.Outcome(1, output, [], None))
                self.assertEqual((failure.kind, failure.requirement, failure.needed_by,
                                  failure.versions), expected)


if __name__ == "__main__":
    unittest.main()
