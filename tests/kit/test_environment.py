"""Finding the user's environment ready, and removing those that no start uses, on
environments made by hand as the kit leaves them."""

import json
import os
import shutil
import subprocess
import sys
import unittest
from unittest import mock

import support
import environment

VERSION = "{}.{}".format(*sys.version_info[:2])
SITE = os.path.join("lib", "python" + VERSION, "site-packages")
# The files of one installed package, as its RECORD lists them: the last has no size.
PACKAGE = [
    (os.path.join(SITE, "tally", "__init__.py"), "VALUE = 1\n"),
    (os.path.join(SITE, "tally-1.0.dist-info", "METADATA"), "Name: tally\nVersion: 1.0\n"),
    (os.path.join("bin", "tally"), "#!/bin/sh\n"),
    (os.path.join(SITE, "tally-1.0.dist-info", "RECORD"), None),
]
WANTED = "== requirements.txt\ntally==1.0\n"


def interpreter_file(root, name):
    """A program that stands for an interpreter: remove_unused asks only whether it is there."""
    path = os.path.join(root, name, "bin", "python3")
    support.write(path, "")
    return path


def made_environment(data, folder, program, link=None, wanted=WANTED):
    """An environment as make() leaves it: the package's files, their record, and the stamp
    that names the interpreter and where it was made; `link` names it, as `current` does."""
    env = os.path.join(data, folder)
    for path, text in PACKAGE:
        support.write(os.path.join(env, path), text or "tally/__init__.py,,\n")
    record = {os.path.join(SITE, "tally-1.0.dist-info"): [
        [path, str(len(text)) if text is not None else ""] for path, text in PACKAGE]}
    support.write(os.path.join(env, "kit-record.json"), json.dumps(record))
    support.write(os.path.join(env, "kit-stamp.txt"), "{}made with {} {}\nmade at {}\n".format(
        wanted, program, VERSION, os.path.realpath(env)))
    if link:
        os.symlink(folder, os.path.join(data, link))
    return env


def listing(data):
    """What `data` holds: each name, with where it points if it is a link."""
    return {name: os.readlink(os.path.join(data, name))
            if os.path.islink(os.path.join(data, name)) else None for name in os.listdir(data)}


def end(holder):
    """Ends the lock's holder: it lets go once its input closes."""
    holder.stdin.close()
    holder.stdout.close()
    try:
        return holder.wait(timeout=30)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait()
        raise


class Names(unittest.TestCase):
    def test_name_follows_the_interpreter_by_its_real_path(self):
        root = support.temporary_folder(self)
        first = interpreter_file(root, "first")
        second = interpreter_file(root, "second")
        linked = os.path.join(root, "python3")
        os.symlink(first, linked)

        def name(executable):
            with mock.patch.object(sys, "executable", executable):
                return environment.environment_name(*environment.interpreter())

        self.assertNotEqual(name(first), name(second))
        self.assertEqual(name(linked), name(first))
        here = name(first)
        with mock.patch.object(os, "uname", return_value=mock.Mock(machine="aarch64")):
            self.assertNotEqual(name(first), here)


class RemoveUnused(unittest.TestCase):
    def setUp(self):
        root = support.temporary_folder(self)
        self.data = os.path.join(root, "data")
        first = interpreter_file(root, "first")
        second = interpreter_file(root, "second")
        gone = os.path.join(root, "gone", "bin", "python3")
        machine = os.uname().machine
        # Each interpreter's current environment, as this kit names them and as the one before;
        # one of an interpreter since removed.
        made_environment(self.data, "python3.9-{}-aaaa.1".format(machine), first,
                         link="python3.9-{}-aaaa".format(machine))
        made_environment(self.data, "python3.9-bbbb.1", second, link="python3.9-bbbb")
        made_environment(self.data, "python3.9-cccc.1", gone, link="python3.9-cccc")
        # One that a newer one replaced; one that a start left half made; one that a start
        # killed while switching left complete but not switched in.
        self.replaced = made_environment(self.data, "python3.9-{}-aaaa.0".format(machine), first)
        os.makedirs(os.path.join(self.data, "python3.9-aaaa.2", "bin"))
        made_environment(self.data, "python3.9-aaaa.3", first, link=".switching-4242")
        # Another kind of machine's, whose interpreter this one lacks, in use or not there.
        made_environment(self.data, "python3.9-other-dddd.1", gone, link="python3.9-other-dddd")
        made_environment(self.data, "python3.9-other-dddd.0", gone)
        # The kit's standalone pip, and the environment of the kit before this one.
        os.makedirs(os.path.join(self.data, "pip", "pip-23.0.1-py3-none-any", "pip"))
        support.write(os.path.join(self.data, "venv", "made-from.txt"), "tally==1.0\n")
        support.write(os.path.join(self.data, "install.lock"), "")
        self.survivors = {
            "python3.9-{}-aaaa".format(machine): "python3.9-{}-aaaa.1".format(machine),
            "python3.9-{}-aaaa.1".format(machine): None,
            "python3.9-bbbb": "python3.9-bbbb.1", "python3.9-bbbb.1": None,
            "python3.9-other-dddd": "python3.9-other-dddd.1", "python3.9-other-dddd.1": None,
            "python3.9-other-dddd.0": None, "pip": None, "install.lock": None}

    def test_only_what_no_start_uses_goes(self):
        environment.remove_unused(self.data)
        self.assertEqual(listing(self.data), self.survivors)
        # An interpreter's environment stays as long as the interpreter: a second look, as
        # the other interpreter's next start takes it, removes nothing more.
        environment.remove_unused(self.data)
        self.assertEqual(listing(self.data), self.survivors)

    # Whatever runs from the replaced environment, as a process of its own: a start that holds
    # its lock, as setup.sh does while its application runs; a program that the application
    # forked, whose command line names a file in it as the application's does; one that the
    # application started, which inherited the variable that names the environment.
    HOLD = "print('held', flush=True)\nsys.stdin.read()\n"
    USERS = [
        ("a start", "import fcntl, os, sys\n"
         "lock = os.open(os.path.join(sys.argv[1], 'kit-in-use.lock'), os.O_RDWR | os.O_CREAT)\n"
         "fcntl.flock(lock, fcntl.LOCK_SH)\n" + HOLD, "{}"),
        ("a forked program", "import sys\n" + HOLD, "{}/bin/python"),
        ("a started program", "import os, sys\n"
         "os.environ['LAUNCHER_KIT_ENVIRONMENT'] = sys.argv[1]\n"
         "os.execv(sys.executable, [sys.executable, '-c', {!r}])\n".format("import sys\n" + HOLD),
         "{}"),
    ]

    def test_the_kit_before_keeps_its_own_while_its_application_runs(self):
        # As that kit's setup.sh held venv.lock while any of its applications ran.
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys\n"
             "lock = open(sys.argv[1], 'a')\n"
             "fcntl.flock(lock, fcntl.LOCK_SH)\n" + self.HOLD,
             os.path.join(self.data, "venv.lock")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(end, holder)
        self.assertEqual(holder.stdout.readline(), "held\n")
        environment.remove_unused(self.data)
        survivors = dict(self.survivors, **{"python3.9-aaaa.2": None, "python3.9-aaaa.3": None,
                                            "python3.9-cccc.1": None, "venv.lock": None})
        self.assertEqual(listing(self.data), survivors)

        self.assertEqual(end(holder), 0)
        environment.remove_unused(self.data)
        survivors = {name: value for name, value in survivors.items()
                     if not name.startswith("python3.9-aaaa.") and name != "python3.9-cccc.1"}
        self.assertEqual(listing(self.data), dict(survivors))

    def test_nothing_goes_that_a_process_runs_from(self):
        for user, code, argument in self.USERS:
            with self.subTest(user=user):
                self.setUp()
                holder = subprocess.Popen(
                    [sys.executable, "-c", code, argument.format(self.replaced)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
                self.addCleanup(end, holder)
                self.assertEqual(holder.stdout.readline(), "held\n")
                environment.remove_unused(self.data)
                survivors = dict(self.survivors)
                survivors[os.path.basename(self.replaced)] = None
                self.assertEqual(listing(self.data), survivors)

                self.assertEqual(end(holder), 0)
                environment.remove_unused(self.data)
                self.assertEqual(listing(self.data), self.survivors)


class Fixture:
    """One environment made by hand, with what a case changes in it."""

    def __init__(self, test):
        self.root = support.temporary_folder(test)
        self.data = os.path.join(self.root, "data")
        self.env = made_environment(self.data, "python3.9-aaaa.1", sys.executable,
                                    link="python3.9-aaaa")
        self.current = os.path.join(self.data, "python3.9-aaaa")
        self.wanted = WANTED


def requirements_changed(fixture):
    fixture.wanted += "other==2.0\n"


def moved(fixture):
    os.rename(fixture.data, os.path.join(fixture.root, "moved"))
    fixture.current = os.path.join(fixture.root, "moved", "python3.9-aaaa")


def unlinked(fixture):
    os.remove(fixture.current)


def application_failed(fixture):
    support.write(os.path.join(fixture.env, "app-failed"), "")


def package_removed(fixture):
    for path, _ in PACKAGE:
        os.remove(os.path.join(fixture.env, path))
    shutil.rmtree(os.path.join(fixture.env, SITE, "tally-1.0.dist-info"))


def file_grown(fixture):
    with open(os.path.join(fixture.env, PACKAGE[0][0]), "a") as file:
        file.write("# edited\n")


def script_removed(fixture):
    os.remove(os.path.join(fixture.env, "bin", "tally"))


def record_removed(fixture):
    os.remove(os.path.join(fixture.env, "kit-record.json"))


class Ready(unittest.TestCase):
    """Whether a start takes the current environment as it is: only if it was made from what
    pip would read now, where it is now, and, once the application failed in it, whole."""

    CASES = [
        ([], True),
        ([requirements_changed], False),
        ([moved], False),
        ([unlinked], False),
        # Until the application fails, no file is looked at: that is most of a start's time.
        ([package_removed], True),
        ([application_failed], True),
        ([application_failed, package_removed], False),
        ([application_failed, file_grown], False),
        ([application_failed, script_removed], False),
        ([application_failed, record_removed], False),
    ]

    def test_ready(self):
        for changes, expected in self.CASES:
            with self.subTest(changes=[change.__name__ for change in changes]):
                fixture = Fixture(self)
                for change in changes:
                    change(fixture)
                made = fixture.wanted + "made with {} {}\n".format(sys.executable, VERSION)
                with mock.patch.object(environment, "say"):
                    found = environment.ready(fixture.current, made)
                self.assertEqual(found, fixture.env if expected else None)


if __name__ == "__main__":
    unittest.main()
