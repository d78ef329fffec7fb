"""The environment of this Python in a user's data folder: its name, and whether a start takes it
as it is, on environments made by hand as a make leaves them."""

import os
import shutil
import sys
import unittest
from unittest import mock

import support
import content
import environments
import stamp
from inputs import Inputs
from stamp import Wanted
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
                    found = environments.ready(fixture.current, Wanted(made, lambda: (made, [])),
                                               log)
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


# An application's folder, with its wheels and a project of its own, as pip reads it.
PIP_SOURCE = ["--no-index", "--find-links", "wheels"]
APPLICATION = {"requirements.txt": "tally==1.0\n./pkg\n", "pkg/pyproject.toml": "",
               "pkg/src/pkg/__init__.py": "VALUE = 1\n"}


class Shipped:
    """An environment made by this kit from an application's folder, which a case ships anew."""

    def __init__(self, test):
        self.root = support.temporary_folder(test)
        self.app = os.path.join(self.root, "app")
        support.in_folder(test, self.root)
        for path, text in APPLICATION.items():
            support.write(os.path.join(self.app, path), text)
        for name in ("tally", "other"):
            support.wheel(os.path.join(self.app, "wheels"), name, "1.0",
                          {name + ".py": "VALUE = 1\n"})
        os.chdir(self.app)
        data = os.path.join(self.root, "data")
        self.env = made_environment(data, "python3.9-aaaa.1", sys.executable,
                                    link="python3.9-aaaa")
        self.current = os.path.join(data, "python3.9-aaaa")
        made = self.wanted()
        content.write_record(self.env, made, content.hashes(made))
        stamp.write_stamp(self.env, made)

    def wanted(self):
        return stamp.wanted(Inputs.read("requirements.txt", PIP_SOURCE), PIP_SOURCE,
                            sys.executable, VERSION)

    def path(self, name):
        return os.path.join(self.app, name)


def copied_as_cp_does(shipped):
    copy = os.path.join(shipped.root, "copy")
    shutil.copytree(shipped.app, copy, copy_function=shutil.copy)
    shipped.app = copy
    os.chdir(copy)


def unpacked_as_tar_does(shipped):
    # Each file's mtime kept; its ctime no program can set.
    copy = os.path.join(shipped.root, "unpacked")
    shutil.copytree(shipped.app, copy)
    shipped.app = copy
    os.chdir(copy)


def made_by_an_earlier_kit(shipped):
    os.remove(os.path.join(shipped.env, content.CONTENT))


def record_cut_short(shipped):
    path = os.path.join(shipped.env, content.CONTENT)
    with open(path, "rb") as file:
        kept = file.read().rsplit(b"\n", 2)[0] + b"\n"
    with open(path, "wb") as file:
        file.write(kept)


def byte_changed_mtime_kept(shipped):
    path = shipped.path("wheels/tally-1.0-py3-none-any.whl")
    before = os.stat(path)
    with open(path, "r+b") as file:
        file.seek(-1, os.SEEK_END)
        last = file.read(1)
        file.seek(-1, os.SEEK_END)
        file.write(bytes([last[0] ^ 1]))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def wheel_rebuilt_same_size(shipped):
    support.wheel(shipped.path("wheels"), "tally", "1.0", {"tally.py": "VALUE = 2\n"})


def source_edited_same_size(shipped):
    support.write(shipped.path("pkg/src/pkg/__init__.py"), "VALUE = 2\n")


def wheel_removed(shipped):
    os.remove(shipped.path("wheels/other-1.0-py3-none-any.whl"))


def wheel_added(shipped):
    support.wheel(shipped.path("wheels"), "more", "1.0", {"more.py": ""})


class ShippedAnew(unittest.TestCase):
    """A folder shipped anew: where its files' times differ, their content decides, and the
    stamp takes the new times, so that the next start looks at times alone again."""

    # (changes, whether the environment is ready, whether its check read the files)
    CASES = [
        ([], True, False),
        ([copied_as_cp_does], True, True),
        ([unpacked_as_tar_does], True, True),
        # An mtime set back: the ctime, which no program sets, sends the check to the content.
        ([byte_changed_mtime_kept], False, True),
        ([copied_as_cp_does, wheel_rebuilt_same_size], False, True),
        ([source_edited_same_size], False, True),
        # A file more or less is told by the names alone.
        ([copied_as_cp_does, wheel_removed], False, False),
        ([wheel_added], False, False),
        # What an earlier kit's environment was made from is known by its times alone.
        ([made_by_an_earlier_kit], True, False),
        ([made_by_an_earlier_kit, copied_as_cp_does], False, False),
        ([record_cut_short, copied_as_cp_does], False, False),
    ]

    def test_shipped_anew(self):
        for changes, ready, read in self.CASES:
            with self.subTest(changes=[change.__name__ for change in changes]):
                shipped = Shipped(self)
                support.next_tick(shipped.root)
                for change in changes:
                    change(shipped)
                with open(os.path.join(shipped.env, stamp.STAMP), "rb") as file:
                    before = file.read()
                with mock.patch.object(content, "hash_of", wraps=content.hash_of) as hashing:
                    found = environments.ready(shipped.current, shipped.wanted())
                self.assertEqual((found, hashing.called), (shipped.env if ready else None, read))
                self.assertEqual([name for name in os.listdir(shipped.env)
                                  if name.startswith(".")], [])
                if not ready:
                    with open(os.path.join(shipped.env, stamp.STAMP), "rb") as file:
                        self.assertEqual(file.read(), before)
                    continue
                with mock.patch.object(content, "hash_of", side_effect=AssertionError("read")):
                    self.assertEqual(environments.ready(shipped.current, shipped.wanted()),
                                     shipped.env)


if __name__ == "__main__":
    unittest.main()
