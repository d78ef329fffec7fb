"""The environment of this Python in a user's data folder: its name, and whether a start takes it
as it is, on environments made by hand as a make leaves them."""

import os
import shutil
import sys
import unittest
from unittest import mock

import support
import environments
from support import PACKAGE, SITE, VERSION, WANTED, made_environment


def interpreter_file(root, name):
    """A program that stands for an interpreter."""
    path = os.path.join(root, name, "bin", "python3")
    support.write(path, "")
    return path


class Names(unittest.TestCase):
    def test_name_follows_the_interpreter_by_its_real_path(self):
        root = support.temporary_folder(self)
        first = interpreter_file(root, "first")
        second = interpreter_file(root, "second")
        linked = os.path.join(root, "python3")
        os.symlink(first, linked)

        def name(executable):
            with mock.patch.object(sys, "executable", executable):
                return environments.link_name(*environments.interpreter())

        self.assertNotEqual(name(first), name(second))
        self.assertEqual(name(linked), name(first))
        here = name(first)
        with mock.patch.object(os, "uname", return_value=mock.Mock(machine="aarch64")):
            self.assertNotEqual(name(first), here)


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


def file_emptied(fixture):
    open(os.path.join(fixture.env, PACKAGE[0][0]), "w").close()


def library_changed(fixture):
    """A library of the package's, as the loader maps it, no longer of its recorded size."""
    import json
    name = os.path.join(SITE, "tally", "_speedups.cpython-311-x86_64-linux-gnu.so")
    support.write(os.path.join(fixture.env, name), "\x7fELF, cut short")
    record = os.path.join(fixture.env, "kit-record.json")
    with open(record) as file:
        recorded = json.load(file)
    recorded[os.path.join(SITE, "tally-1.0.dist-info")].append([name, "4096"])
    with open(record, "w") as file:
        json.dump(recorded, file)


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
        # What the application wrote in its own package is kept.
        ([application_failed, file_grown], True),
        ([application_failed, file_emptied], False),
        ([application_failed, library_changed], False),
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
                log = os.path.join(fixture.root, "install.log")
                with mock.patch.object(environments, "say") as said:
                    found = environments.ready(fixture.current, made, log)
                self.assertEqual(found, fixture.env if expected else None)
                if file_grown in changes:
                    with open(log) as file:
                        self.assertEqual(file.read(), "The environment in {} holds {} changed "
                                         "since it was installed, as an application may change "
                                         "its own files: it is kept.\n".format(
                                             fixture.env,
                                             os.path.join(fixture.env, PACKAGE[0][0])))
                    said.assert_not_called()
                elif not expected and application_failed in changes:
                    told = said.call_args[0][0]
                    self.assertIn(" lacks " if file_emptied not in changes and
                                  library_changed not in changes else " holds ", told)


if __name__ == "__main__":
    unittest.main()
