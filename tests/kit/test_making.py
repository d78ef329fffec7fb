"""Making an environment: what a start records of it, what it tells a user when pip fails, and,
end to end with this Python's venv and pip, that a new environment replaces the current one
only once it is complete."""

import base64
import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
import zipfile
from unittest import mock

import support
import environment
import making
from told import SetupFailed, no_room

ENVIRONMENT = os.path.join(support.START, "environment.py")


class Records(unittest.TestCase):
    def test_every_file_with_its_size(self):
        env = support.temporary_folder(self)
        site = os.path.join("lib", "python3.6", "site-packages")
        files = {
            "tiny/__init__.py": "VALUE = 1\n",
            "tiny/data, with a comma.txt": "quoted in RECORD\n",
            "tiny-1.0.dist-info/METADATA": "Name: tiny\nVersion: 1.0\n",
            "../../../bin/tiny": "#!/bin/sh\n",
            # Python writes them anew where they are missing.
            "tiny/__pycache__/__init__.cpython-36.pyc": "compiled",
        }
        rows = []
        for path, text in files.items():
            support.write(os.path.normpath(os.path.join(env, site, path)), text)
            digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest())
            rows.append('"{}",sha256={},{}\n'.format(path, digest.decode().rstrip("="),
                                                     len(text)))
        record = os.path.join(site, "tiny-1.0.dist-info", "RECORD")
        support.write(os.path.join(env, record), "".join(rows) + "tiny-1.0.dist-info/RECORD,,\n")
        # As venv makes it on 64-bit systems.
        os.symlink("lib", os.path.join(env, "lib64"))

        found = making.records(env)

        self.assertEqual(list(found), [os.path.join(site, "tiny-1.0.dist-info")])
        listed = found[os.path.join(site, "tiny-1.0.dist-info")]
        sizes = {os.path.join(env, name): size for name, size in listed}
        expected = {os.path.normpath(os.path.join(env, site, path)): str(len(text))
                    for path, text in files.items() if not path.endswith(".pyc")}
        expected[os.path.join(env, record)] = ""
        self.assertEqual(sizes, expected)


class InstallFailed(unittest.TestCase):
    """What the user is told of a failed install: what they can act on, else pip's error."""

    STEP = "installing the requirements with pip"
    LOGS = [
        (b"Collecting tally==1.0\nERROR: Could not install packages due to an OSError: "
         b"[Errno 28] No space left on device\n", "room", None),
        (b"OSError: [Errno 122] Disk quota exceeded: '/home/user/.local/share/tally'\n",
         "room", None),
        (b"WARNING: Retrying (Retry(total=4, connect=None, read=None, redirect=None, status=None))"
         b" after connection broken by 'NewConnectionError('<pip._vendor.urllib3.connection."
         b"HTTPSConnection object at 0x7f>: Failed to establish a new connection: [Errno -3] "
         b"Temporary failure in name resolution')': /simple/tally/\n"
         b"ERROR: Could not find a version that satisfies the requirement tally==1.0 "
         b"(from versions: none)\n", "network", None),
        (b"  Could not fetch URL https://example.invalid/simple/tally/: There was a problem "
         b"confirming the ssl certificate\n", "network", None),
        (b"Collecting nothere==1.0\nERROR: Could not find a version that satisfies the "
         b"requirement nothere==1.0 (from versions: none)\n"
         b"ERROR: No matching distribution found for nothere==1.0\n", "error",
         "Could not find a version that satisfies the requirement nothere==1.0 "
         "(from versions: none)"),
        # The wheels folder holds the project's wheels, of another machine's kind.
        (b"ERROR: Could not find a version that satisfies the requirement Fast_Math==2.0 "
         b"(from -r requirements.txt (line 1)) (from versions: )\n", "unfit", None),
        (b"Processing ./wheels/tally-1.0-py3-none-any.whl\nERROR: Wheel 'tally' located at "
         b"caf\xe9 \xff is invalid.\n", "error", "Wheel 'tally' located at caf"),
        (b"Traceback (most recent call last):\nKeyError: 'tally'\n", "error", None),
        # pip's own full stop or colon is not doubled.
        (b"ERROR: Can not perform a '--user' install. User site-packages are not visible in "
         b"this virtualenv.\n", "error", "Can not perform a '--user' install. User site-packages "
         "are not visible in this virtualenv. Send"),
        (b"ERROR: In --require-hashes mode, all requirements must have their versions pinned "
         b"with ==. These do not:\n    tally from file:///app/wheels/tally-1.0.whl\n", "error",
         "In --require-hashes mode, all requirements must have their versions pinned with ==. "
         "These do not. Send"),
    ]

    def test_cause_told(self):
        data = support.temporary_folder(self)
        log = os.path.join(data, "install.log")
        support.write(os.path.join(data, "wheels", "fast.math-2.0-cp311-cp311-linux_s390x.whl"),
                      "")
        from_folder = ["--no-index", "--find-links", os.path.join(data, "wheels")]
        system = "Python {}.{} on {}".format(sys.version_info[0], sys.version_info[1],
                                             making.machine())
        for logged, cause, detail in self.LOGS:
            with self.subTest(log=logged[:60]):
                with open(log, "wb") as file:
                    file.write(logged)
                failure = making.install_failed(self.STEP, log, data, from_folder)
                self.assertIsInstance(failure, SetupFailed)
                told = str(failure)
                if cause == "unfit":
                    self.assertEqual(told, "Setup found no version of Fast_Math that installs on "
                                     "this system, {}. Send {} to the application's makers."
                                     .format(system, log))
                elif cause == "room":
                    self.assertEqual(told, str(no_room(data)))
                elif cause == "network":
                    self.assertIn("network", told)
                    self.assertNotIn(log, told)
                else:
                    self.assertIn(self.STEP, told)
                    self.assertIn(log, told)
                    if detail:
                        self.assertIn(": " + detail, told)
                    self.assertNotIn("No matching distribution", told)

    def test_none_fits_from_an_index(self):
        """An index lists only the versions whose files fit; one that lists none may lack the
        project, or want a login, which is no fault of the system's."""
        data = support.temporary_folder(self)
        log = os.path.join(data, "install.log")
        for listed, fits in (("0.9, 1.1", False), ("none", True), ("", True)):
            with self.subTest(listed=listed):
                support.write(log, "ERROR: Could not find a version that satisfies the "
                                   "requirement nothere==1.0 (from versions: {})\n".format(listed))
                told = str(making.install_failed(self.STEP, log, data,
                                                 ["--index-url", "file:///x"]))
                self.assertEqual(told.startswith("Setup found no version of nothere that "
                                                 "installs on this system, Python "), not fits,
                                 told)

    def test_a_file_that_pip_may_not_read(self):
        """pip reads only the wheels that it picks: its refusal names the one, where it is the
        application's, and not where it is the user's."""
        app = support.temporary_folder(self)
        support.in_folder(self, app)
        wheel = os.path.join(app, "wheels", "tally-1.0-py3-none-any.whl")
        support.write(wheel, "")
        log = os.path.join(support.temporary_folder(self), "install.log")
        for path, named in ((wheel, True), ("/home/user/.cache/pip/x", False)):
            with self.subTest(path=path):
                support.write(log, "ERROR: Could not install packages due to an OSError: "
                                   "[Errno 13] Permission denied: '{}'\n".format(path))
                told = str(making.install_failed(self.STEP, log, app,
                                                 ["--no-index", "--find-links", "wheels"]))
                self.assertEqual(told.startswith("Setup cannot read " + wheel), named, told)


class NetworkSettings(unittest.TestCase):
    """pip reads none of its variables but those that say how it reaches the network, which it
    gets as options, ahead of the author's."""

    CASES = [
        ({}, []),
        ({"PIP_INDEX_URL": "https://mirror.example/simple", "PIP_TARGET": "/tmp/elsewhere",
          "PIP_USER": "1", "PIP_REQUIRE_HASHES": "1"},
         ["--index-url", "https://mirror.example/simple"]),
        ({"PIP_TRUSTED_HOST": "a.example b.example", "PIP_PROXY": "http://proxy:3128",
          "PIP_CERT": "/etc/ssl/corporate.pem"},
         ["--trusted-host", "a.example", "--trusted-host", "b.example",
          "--proxy", "http://proxy:3128", "--cert", "/etc/ssl/corporate.pem"]),
        # Only a list is read apart at white space.
        ({"PIP_CERT": "/home/me/My Certificates/ca.pem"},
         ["--cert", "/home/me/My Certificates/ca.pem"]),
    ]

    def test_only_network_settings_reach_pip(self):
        for variables, options in self.CASES:
            with self.subTest(variables=variables):
                kept = {name: value for name, value in os.environ.items()
                        if not name.startswith("PIP_")}
                with mock.patch.dict(os.environ, dict(kept, **variables), clear=True):
                    self.assertEqual(making.network_options(), options)
                    environment = making.pip_environment()
                    self.assertEqual(environment.pop("PIP_CONFIG_FILE"), os.devnull)
                    # What pip that installs a build's needs reads.
                    self.assertEqual(
                        {name for name in environment if name.startswith("PIP_")},
                        {name for name in variables if name.startswith("PIP_") and
                         any(name == kept for kept, _ in making.NETWORK_SETTINGS)})


class PipWheel(unittest.TestCase):
    """The pip that an environment's installs run: one that the author ships beside the wheels,
    where it is newer than the system's and runs on this Python."""

    def shipped(self, folder, version, requires_python):
        path = os.path.join(folder, "pip-{}-py3-none-any.whl".format(version))
        with zipfile.ZipFile(path, "w") as archive:
            metadata = "Metadata-Version: 2.1\nName: pip\nVersion: {}\n".format(version)
            if requires_python:
                metadata += "Requires-Python: {}\n".format(requires_python)
            archive.writestr("pip-{}.dist-info/METADATA".format(version), metadata)
        return path

    def test_chosen(self):
        try:
            system = making.systems_pip_wheel()
        except SetupFailed as lacking:
            self.skipTest(str(lacking))
        here = "{}.{}".format(*sys.version_info)
        cases = [
            ("99.0", ">=3.6", True),
            ("99.0", "", True),
            ("99.0", ">=2.7,!=3.0.*,!=3.1.*,<4", True),
            ("99.0", "==" + here + ".*", True),
            ("99.0", "!=" + here + ".*", False),
            ("99.0", ">=4", False),
            ("99.0", "~=3.6", False),
            ("0.1", ">=3.6", False),
        ]
        for version, requires_python, chosen in cases:
            with self.subTest(version=version, requires_python=requires_python):
                folder = support.temporary_folder(self)
                shipped = self.shipped(folder, version, requires_python)
                self.assertEqual(making.pip_wheel(["--no-index", "--find-links", folder]),
                                 shipped if chosen else system)

    def test_a_shipped_one_serves_a_system_without_ensurepip(self):
        folder = support.temporary_folder(self)
        shipped = self.shipped(folder, "21.3.1", ">=3.6")
        lacking = mock.patch.object(making, "systems_pip_wheel",
                                    side_effect=making.missing_venv())
        with lacking:
            self.assertEqual(making.pip_wheel(["--find-links", folder]), shipped)
            with self.assertRaises(SetupFailed):
                making.pip_wheel([])

    def test_a_broken_one_is_passed_by(self):
        folder = support.temporary_folder(self)
        support.write(os.path.join(folder, "pip-99.0-py3-none-any.whl"), "not a zip")
        self.assertFalse(making.runs_here(os.path.join(folder, "pip-99.0-py3-none-any.whl")))


class WherePipBuilds(unittest.TestCase):
    """A project of the application's own is built in a copy, in the environment; all else that
    pip reads is linked to, so that it finds it as it would in the application's folder."""

    CASES = [("./proj", "proj"), ("libs/proj", "libs/proj"), (".", ".")]

    def test_projects_copied_without_leftovers_and_the_rest_linked(self):
        for requirement, project in self.CASES:
            with self.subTest(requirement=requirement):
                app = support.temporary_folder(self)
                support.in_folder(self, app)
                support.write(os.path.join(project, "setup.py"), "")
                support.write(os.path.join(project, "pkg", "build", "__init__.py"), "")
                support.write(os.path.join(project, "build", "lib", "stale.py"), "")
                support.write(os.path.join(project, "pkg.egg-info", "PKG-INFO"), "")
                support.write("wheels/tally-1.0-py3-none-any.whl", "")
                support.write("requirements.txt", requirement + "\n")
                env = support.temporary_folder(self)

                with making.where_pip_builds(env, "requirements.txt", []) as folder:
                    copy = os.path.join(folder, project)
                    self.assertFalse(os.path.islink(copy))
                    self.assertTrue(os.path.isfile(os.path.join(copy, "pkg", "build",
                                                                "__init__.py")))
                    self.assertFalse(os.path.exists(os.path.join(copy, "build")))
                    self.assertFalse(os.path.exists(os.path.join(copy, "pkg.egg-info")))
                    if project != ".":
                        self.assertEqual(os.readlink(os.path.join(folder, "wheels")),
                                         os.path.join(app, "wheels"))
                # Once installed, the copy only takes room.
                self.assertFalse(os.path.exists(copy))

    def test_a_full_disk_while_copying_is_told_as_one(self):
        app = support.temporary_folder(self)
        support.in_folder(self, app)
        support.write("proj/setup.py", "")
        support.write("requirements.txt", "./proj\n")
        full = shutil.Error([("proj/setup.py", "copy", "[Errno 28] No space left on device")])
        with mock.patch.object(shutil, "copytree", side_effect=full):
            with self.assertRaises(OSError) as raised:
                with making.where_pip_builds(support.temporary_folder(self), "requirements.txt",
                                             []):
                    pass
        self.assertEqual(raised.exception.errno, errno.ENOSPC)

    def test_none_to_build_runs_in_the_applications_folder(self):
        root = support.temporary_folder(self)
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(root, "shared"))
        os.makedirs(app)
        support.in_folder(self, app)
        support.write("proj/setup.py", "")
        # Nothing to build, or a path that leads out of the folder, which a copy would not.
        for requirements in ("tally==1.0\n", "./proj\n--find-links ../shared\n"):
            with self.subTest(requirements=requirements):
                support.write("requirements.txt", requirements)
                with making.where_pip_builds(app, "requirements.txt", []) as folder:
                    self.assertEqual(folder, ".")


def kit_environment_of(root):
    """The environment that the kit's programs run with: pip's cache in the test's folder."""
    return dict(os.environ, HOME=os.path.join(root, "home"),
                XDG_CACHE_HOME=os.path.join(root, "cache"))


class Starts(unittest.TestCase):
    """As setup.sh runs it: `environment.py DATA LOG REQUIREMENTS PIP-OPTION...` in the
    application's folder, telling its result on descriptor 3, with a wheel of the
    application's own and no index."""

    def setUp(self):
        try:
            making.pip_wheel([])
        except SetupFailed as lacking:
            self.skipTest("{} has no venv module or pip wheel: {}".format(sys.executable, lacking))
        self.root = support.temporary_folder(self)
        self.app = os.path.join(self.root, "app")
        # As setup.sh names it: the kit's own folder, apart from the application's.
        self.data = os.path.join(self.root, "share", environment.KIT_FOLDER, "tiny")
        self.log = os.path.join(self.root, "state", environment.KIT_FOLDER, "tiny", "install.log")
        os.makedirs(os.path.dirname(self.log))
        os.makedirs(self.data)
        support.wheel(os.path.join(self.app, "wheels"), "tiny", "1.0", {"tiny.py": "VALUE = 1\n"})
        self.requirements("tiny==1.0\n")

    def requirements(self, text):
        support.write(os.path.join(self.app, "requirements.txt"), text)

    def start(self, **variables):
        """One start's run of the kit, with `variables` set: its status, the line it told, and
        what it printed."""
        told_read, told_write = os.pipe()
        try:
            process = subprocess.Popen(
                [sys.executable, "-I", "-S", "-B", "-u", ENVIRONMENT, self.data, self.log,
                 "requirements.txt", "--no-index", "--find-links", "wheels"],
                cwd=self.app, env=dict(kit_environment_of(self.root), **variables),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                # Descriptors that this process opened are not inherited, but the copy is.
                close_fds=False, preexec_fn=lambda: os.dup2(told_write, 3))
        finally:
            os.close(told_write)
        with os.fdopen(told_read) as told:
            try:
                printed = process.communicate(timeout=300)[0].decode(errors="replace")
            except subprocess.TimeoutExpired:
                # pip and venv with it.
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                raise
            return process.returncode, told.read(), printed

    def ready(self, **variables):
        status, told, printed = self.start(**variables)
        self.assertEqual((status, told[:len("ready ")]), (0, "ready "), printed)
        return told[len("ready "):].rstrip("\n"), printed

    def python(self, env, code):
        return subprocess.run([os.path.join(env, "bin", "python"), "-I", "-c", code],
                              stdout=subprocess.PIPE, universal_newlines=True,
                              timeout=60, check=True).stdout


class EndToEnd(Starts):
    def test_what_cannot_be_followed_is_logged(self):
        # A folder of links that is not there, which pip passes over, at once with no retries:
        # the user's network setting reaches pip.
        self.requirements("tiny==1.0\n--find-links http://127.0.0.1:9/links/\n")
        self.ready(PIP_RETRIES="0")
        with open(self.log, encoding="utf-8") as log:
            self.assertEqual(next(log), "Setup does not follow what pip reads at "
                             "http://127.0.0.1:9/links/: a change there is installed only at a "
                             "start that finds another change.\n")

    def test_switched_in_only_when_complete(self):
        current = os.path.join(self.data, environment.environment_name(*environment.interpreter()))
        # A start killed while it unpacked pip left its half.
        os.makedirs(os.path.join(self.data, "pip", ".unpacking-killed", "pip"))

        first, printed = self.ready()
        self.assertIn("START_PIP_INSTALL", printed)
        self.assertEqual(os.path.realpath(current), first)
        self.assertEqual(self.python(first, "import tiny; print(tiny.VALUE)"), "1\n")
        self.assertEqual(os.listdir(os.path.join(self.data, "pip")),
                         [os.path.basename(making.pip_wheel([]))[:-len(".whl")]])
        with open(os.path.join(first, "kit-record.json")) as file:
            recorded = [entry for files in json.load(file).values() for entry in files]
        sizes = {name: size for name, size in recorded if name.endswith(os.sep + "tiny.py")}
        self.assertEqual(list(sizes.values()), [str(len("VALUE = 1\n"))], recorded)
        for name, size in recorded:
            self.assertTrue(os.path.isfile(os.path.join(first, name)), name)
            if size:
                self.assertEqual(os.path.getsize(os.path.join(first, name)), int(size), name)

        # Nothing changed: the same environment, without a word of installing.
        again, printed = self.ready()
        self.assertEqual(again, first)
        self.assertNotIn("START_PIP_INSTALL", printed)

        # pip fails: the user is told pip's first error, and the current environment stays.
        link, kept = os.readlink(current), sorted(files_with_sizes(first))
        self.requirements("nothere==1.0\n")
        status, told, printed = self.start()
        self.assertEqual((status, told[:len("failed ")]), (1, "failed "), printed)
        with open(self.log, errors="replace") as file:
            logged = file.read()
        self.assertIn("nothere", logged)
        error = re.search(r"^ERROR: (.*)$", logged, re.M)
        if error:
            self.assertIn(": " + error.group(1) + ".", told)
        else:
            # pip before 19 wrote its errors without "ERROR: ", and the user is sent the log.
            self.assertIn("installing the requirements with pip.", told)
        self.assertIn(self.log, told)
        self.assertEqual(os.readlink(current), link)
        self.assertEqual(sorted(files_with_sizes(first)), kept)
        # Nothing of the failed start stays to take room.
        self.assertEqual(sorted(os.listdir(self.data)),
                         sorted([os.path.basename(current), os.path.basename(first), "pip"]))

        # As it was: the environment is ready again.
        self.requirements("tiny==1.0\n")
        self.assertEqual(self.ready()[0], first)

        # The application failed in it, and a file of its package is gone: made anew.
        support.write(os.path.join(first, "app-failed"), "")
        os.remove(os.path.join(first, next(iter(sizes))))
        second, printed = self.ready()
        self.assertNotEqual(second, first)
        self.assertIn(first + " lacks ", printed)
        self.assertEqual(self.python(second, "import tiny; print(tiny.VALUE)"), "1\n")
        self.assertFalse(os.path.exists(first))


class Lives(Starts):
    """What a start does with the environments and the pip that it finds: taken over from the
    kit before, switched in after a kill, repaired, pruned."""

    def current(self):
        return os.path.join(self.data, environment.environment_name(*environment.interpreter()))

    def earlier(self):
        """The application's own data folder, where the kits before this one kept theirs."""
        return os.path.join(self.root, "share", "tiny")

    def earlier_state(self):
        return os.path.join(self.root, "state", "tiny")

    def as_a_kit_before(self, env, name):
        """`env` moved, named and stamped as a kit before this one left it, with that kit's
        files and logs and the application's own beside them; its folder."""
        folder = os.path.join(os.path.realpath(self.earlier()), name + ".k3j9x2ab")
        os.makedirs(os.path.join(self.earlier(), "pip", "pip-9.0-py3-none-any"))
        support.write(os.path.join(self.earlier(), "install.lock"), "")
        support.write(os.path.join(self.earlier(), "settings.ini"), "the application's\n")
        for log in ("install.log", "app-20261201-101010-42.log", "app-own.log"):
            support.write(os.path.join(self.earlier_state(), log), log)
        os.rename(env, folder)
        os.remove(self.current())
        os.symlink(os.path.basename(folder), os.path.join(self.earlier(), name))
        with open(os.path.join(folder, "kit-stamp.txt")) as file:
            stamp = file.read().replace(env, folder)
        support.write(os.path.join(folder, "kit-stamp.txt"), stamp)
        return folder

    def test_an_environment_of_a_kit_before_is_taken_over_then_removed(self):
        cases = [(environment.environment_name, False), (environment.former_name, False),
                 (environment.environment_name, True)]
        for naming, linked in cases:
            with self.subTest(naming=naming.__name__, linked=linked):
                self.setUp()
                first, _ = self.ready()
                if linked:
                    # The application's own folder is a link, as to another disk.
                    os.makedirs(os.path.join(self.root, "elsewhere"))
                    os.symlink(os.path.join(self.root, "elsewhere"), self.earlier())
                folder = self.as_a_kit_before(first, naming(*environment.interpreter()))

                taken, printed = self.ready()
                self.assertEqual(taken, folder)
                self.assertNotIn("START_PIP_INSTALL", printed)
                self.assertEqual(os.readlink(self.current()), folder)
                # The kit's own but the environment and the lock go; the application's stay.
                self.assertEqual(sorted(os.listdir(self.earlier())),
                                 sorted([os.path.basename(folder), "install.lock",
                                         "settings.ini"]))
                self.assertEqual(os.listdir(self.earlier_state()), ["app-own.log"])
                self.assertIn("app-20261201-101010-42.log", os.listdir(os.path.dirname(self.log)))
                self.assertEqual(self.ready()[0], folder)

                # A start that no longer uses it removes it, but for the application's own.
                self.requirements("tiny\n")
                made, printed = self.ready()
                self.assertIn("START_PIP_INSTALL", printed)
                self.assertEqual(os.path.dirname(made), self.data)
                self.assertEqual(sorted(os.listdir(self.earlier())),
                                 ["install.lock", "settings.ini"])

    def test_no_take_over_while_a_start_of_the_kit_before_installs(self):
        """It holds the old folder's install lock; this start makes its own environment."""
        first, _ = self.ready()
        folder = self.as_a_kit_before(first, environment.environment_name(
            *environment.interpreter()))
        with open(os.path.join(self.earlier(), "install.lock"), "r+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            made, printed = self.ready()
        self.assertIn("START_PIP_INSTALL", printed)
        self.assertEqual(os.path.dirname(made), self.data)
        self.assertTrue(os.path.isdir(folder))

    def test_the_applications_own_files_are_not_the_kit_before(self):
        """An application's folder that holds files named as a kit's, but no environment."""
        for name in ("install.lock", "pip/mine.txt", "app-own.log"):
            support.write(os.path.join(self.earlier(), name), "the application's\n")
        support.write(os.path.join(self.earlier_state(), "install.log"), "the application's\n")
        self.ready()
        self.assertEqual(sorted(os.listdir(self.earlier())), ["app-own.log", "install.lock", "pip"])
        self.assertEqual(os.listdir(os.path.join(self.earlier(), "pip")), ["mine.txt"])
        self.assertEqual(os.listdir(self.earlier_state()), ["install.log"])

    def test_an_environment_of_a_kit_before_stays_while_it_runs(self):
        first, _ = self.ready()
        folder = self.as_a_kit_before(first, environment.environment_name(
            *environment.interpreter()))
        self.requirements("tiny\n")
        # Its application, which the kit before started.
        application = subprocess.Popen([os.path.join(folder, "bin", "python"), "-c",
                                        "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
        self.addCleanup(application.wait)
        self.addCleanup(application.stdin.close)
        self.ready()
        self.assertTrue(os.path.isdir(folder))
        application.stdin.close()
        application.wait()
        self.ready()
        self.assertEqual(sorted(os.listdir(self.earlier())), ["install.lock", "settings.ini"])

    def test_an_environment_of_the_kit_before_for_another_machine_is_not(self):
        first, _ = self.ready()
        folder = self.as_a_kit_before(first, environment.former_name(*environment.interpreter()))
        # Its package was built for another kind of machine.
        for wheel in glob.glob(os.path.join(folder, "lib*", "python*", "site-packages",
                                            "*.dist-info", "WHEEL")):
            support.write(wheel, "Wheel-Version: 1.0\nTag: cp39-cp39-linux_s390x_other\n")
        again, printed = self.ready()
        self.assertNotEqual(again, folder)
        self.assertIn("START_PIP_INSTALL", printed)

    def test_a_data_folder_by_another_path_keeps_its_environment(self):
        first, _ = self.ready()
        linked = os.path.join(self.root, "linked")
        os.symlink(self.data, linked)
        for data in (linked, self.data + "/",
                     os.path.join(self.data, os.pardir, os.path.basename(self.data))):
            with self.subTest(data=data):
                self.data = data
                again, printed = self.ready()
                self.assertEqual(again, first)
                self.assertNotIn("START_PIP_INSTALL", printed)

    def test_a_complete_environment_not_switched_in_is_used(self):
        first, _ = self.ready()
        os.remove(self.current())
        again, printed = self.ready()
        self.assertEqual(again, first)
        self.assertNotIn("START_PIP_INSTALL", printed)
        # One that the application failed in is not taken.
        os.remove(self.current())
        support.write(os.path.join(first, "app-failed"), "")
        made, printed = self.ready()
        self.assertNotEqual(made, first)
        self.assertIn("START_PIP_INSTALL", printed)

    def test_a_damaged_pip_is_unpacked_anew_and_an_unused_one_goes(self):
        self.ready()
        pip = os.path.join(self.data, "pip", os.path.basename(making.pip_wheel([]))[:-len(".whl")])
        os.remove(os.path.join(pip, "pip", "__main__.py"))
        # What a system pip since upgraded left, and what another Python's environment uses.
        os.makedirs(os.path.join(self.data, "pip", "pip-9.0-py3-none-any", "pip"))
        os.makedirs(os.path.join(self.data, "pip", "pip-18.1-py3-none-any", "pip"))
        support.write(os.path.join(self.data, "python3.6-other.1", making.MADE_BY_PIP),
                      "pip-18.1-py3-none-any\n")
        os.symlink("python3.6-other.1", os.path.join(self.data, "python3.6-other"))
        self.requirements("tiny>=1.0\n")

        env, printed = self.ready()
        self.assertIn("Successfully installed tiny", printed)
        self.assertTrue(os.path.isfile(os.path.join(pip, "pip", "__main__.py")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.data, "pip"))),
                         sorted([os.path.basename(pip), "pip-18.1-py3-none-any"]))

    def test_every_module_is_compiled(self):
        env, _ = self.ready()
        source = self.python(env, "import tiny; print(tiny.__file__)").strip()
        import importlib.util
        self.assertTrue(os.path.isfile(importlib.util.cache_from_source(source)))
        self.assertTrue(os.path.exists(os.path.join(env, "kit-compiled")))


class RoomNeeded(unittest.TestCase):
    def test_as_much_as_the_environment_in_use_or_the_wheels_unpacked(self):
        root = support.temporary_folder(self)
        support.in_folder(self, root)
        support.wheel("wheels", "tiny", "1.0", {"tiny.py": "VALUE = 1\n" * 1000})
        unpacked = sum(member.file_size for member in
                       __import__("zipfile").ZipFile("wheels/tiny-1.0-py3-none-any.whl").infolist())
        current = os.path.join(root, "data", "python3.9-aaaa")
        options = ["--no-index", "--find-links", "wheels"]
        self.assertEqual(making.room_needed(current, options), unpacked)
        self.assertEqual(making.room_needed(current, ["--index-url", "https://x.invalid/"]), 0)
        support.write(os.path.join(root, "data", "python3.9-aaaa.1", "module.py"), "x" * 5000)
        os.symlink("python3.9-aaaa.1", current)
        self.assertEqual(making.room_needed(current, options), 5000)
        # Where the packages' files are recorded, as the kit records them, their sizes count.
        support.write(os.path.join(current, "kit-record.json"),
                      '{"tiny.dist-info": [["module.py", "5000"], ["other.py", "300"]]}')
        self.assertEqual(making.room_needed(current, options), 5300)


def files_with_sizes(env):
    """Each file in `env` with its size."""
    for top, _, files in os.walk(env):
        for name in files:
            path = os.path.join(top, name)
            yield os.path.relpath(path, env), os.path.getsize(path)


if __name__ == "__main__":
    unittest.main()
