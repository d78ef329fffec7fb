"""What pip reads for an install, as a start reads it once: the stamp made of it must change
whenever pip would read something else, and only then, or a start would reuse a stale
environment or remake a good one."""

import codecs
import os
import unittest
from unittest import mock

import support
from inputs import Inputs
from stamp import wanted


def stamped(requirements, pip_source):
    """The stamp of what pip reads, but for the interpreter and the place."""
    return wanted(Inputs.read(requirements, pip_source), pip_source, "python", "3").text


class Case(unittest.TestCase):
    def setUp(self):
        self.root = support.temporary_folder(self)
        support.in_folder(self, self.root)
        self.apps = 0
        self.fresh()

    def fresh(self):
        """An application's folder of its own for each case: none sees what another left."""
        self.apps += 1
        app = os.path.join(self.root, "app{}".format(self.apps))
        os.makedirs(app)
        os.chdir(app)

    def here(self, text):
        """`text` with {here} the working folder's path, as a file: URL has it."""
        return text.replace("{here}", os.getcwd())

    def changed(self, change, requirements="requirements.txt", pip_options=()):
        """Whether the inputs' text differs after `change`, made after the clock moved."""
        pip_options = [self.here(option) for option in pip_options]
        before = stamped(requirements, pip_options)
        support.next_tick(self.root)
        change()
        return stamped(requirements, pip_options) != before


class WhatIsRead(Case):
    """Each thing that pip reads, once, by its kind, as what follows from it takes it: the check
    of what a user may read, the folder that pip builds in, the stamp."""

    # (requirements, pip's options, [(kind, path, whether it is there)]): the settings' options
    # first, then the requirements file and what it names.
    REQUIREMENTS = ("requirements", "requirements.txt", True)
    CASES = [
        ("./pkg\n", [], [REQUIREMENTS, ("project", "./pkg", True)]),
        ("-e ./pkg\n", [], [REQUIREMENTS, ("editable", "./pkg", True)]),
        ("tally==1.0\n", ["-e", "./pkg"], [("editable", "./pkg", True), REQUIREMENTS]),
        ("tally-1.0-py3-none-any.whl\n", [],
         [REQUIREMENTS, ("archive", "tally-1.0-py3-none-any.whl", True)]),
        ("./absent.tar.gz\n", [], [REQUIREMENTS, ("archive", "./absent.tar.gz", False)]),
        ("tally==1.0\n", ["--find-links", "wheels"], [("links", "./wheels", True), REQUIREMENTS]),
        ("-f wheels\ntally==1.0\n", [], [REQUIREMENTS, ("links", "wheels", True)]),
        ("-f absent\ntally==1.0\n", [], [REQUIREMENTS, ("links", "absent", False)]),
        ("-r more.txt\n", [], [REQUIREMENTS, ("requirements", "more.txt", True)]),
    ]

    def test_each_by_its_kind(self):
        for requirements, pip_options, sources in self.CASES:
            with self.subTest(requirements=requirements, pip_options=pip_options):
                self.fresh()
                support.write("requirements.txt", requirements)
                support.write("more.txt", "tally==1.0\n")
                support.write("pkg/pyproject.toml", "")
                support.write("tally-1.0-py3-none-any.whl", "")
                support.wheel("wheels", "tally", "1.0", {"tally.py": ""})
                read = Inputs.read("requirements.txt", pip_options)
                self.assertEqual([(source.kind, source.path, source.files is not None)
                                  for source in read.sources], sources)

    def test_lines_of_a_constraints_file_are_constraints(self):
        support.write("requirements.txt", "-c pins.txt\ntally\n")
        support.write("pins.txt", "tally==1.0\n")
        read = Inputs.read("requirements.txt", [])
        self.assertEqual([(line.file, line.text, line.constraint) for line in read.lines],
                         [("requirements.txt", "-c pins.txt", False),
                          ("pins.txt", "tally==1.0", True),
                          ("requirements.txt", "tally", False)])


class NamedFiles(Case):
    """Each way that a requirements line names another file, as pip reads it: the named file
    is read, so a change in it shows."""

    LINES = [
        ('-r "sub dir/named.txt"', "sub dir/named.txt"),
        ("-r 'sub dir/named.txt'", "sub dir/named.txt"),
        ("--requirement=sub/named.txt", "sub/named.txt"),
        ("--requirement sub/named.txt", "sub/named.txt"),
        ("-rsub/named.txt", "sub/named.txt"),
        ("-csub/named.txt", "sub/named.txt"),
        ("--constraint=sub/named.txt", "sub/named.txt"),
        ("-r sub/named.txt  # the pins we tested", "sub/named.txt"),
        ("-r sub/named.txt\t# after a tab", "sub/named.txt"),
        ("--constraint \\\nsub/named.txt", "sub/named.txt"),
        ("-r \\\n  sub/named.txt \\\n  # ends the line", "sub/named.txt"),
        ("-r ${KIT_TEST_FOLDER}/named.txt", "sub/named.txt"),
        ("tally==1.0\n-r sub/named.txt", "sub/named.txt"),
        # A file named in a named file is beside the one that names it.
        ("-r sub/nested.txt", "sub/deeper/named.txt"),
        # A file: URL's path, from here.
        ("-r file://{here}/sub/named.txt", "sub/named.txt"),
        ("-c file://localhost{here}/sub/named.txt", "sub/named.txt"),
        ("--requirement=file://{here}/sub%20dir/named.txt", "sub dir/named.txt"),
    ]

    def test_named_file_is_read(self):
        for line, named in self.LINES:
            with self.subTest(line=line), mock.patch.dict(os.environ, KIT_TEST_FOLDER="sub"):
                self.fresh()
                support.write("sub/nested.txt", "-r deeper/named.txt\n")
                support.write("requirements.txt", self.here(line) + "\n")
                support.write(named, "tally==1.0\n")
                self.assertTrue(self.changed(lambda: support.write(named, "tally==1.1\n")))

    def test_file_named_in_pip_options_is_read(self):
        for option in ["-rsub/named.txt", "--constraint=file://{here}/sub/named.txt"]:
            with self.subTest(option=option):
                self.fresh()
                support.write("requirements.txt", "tally==1.0\n")
                support.write("sub/named.txt", "tally==1.0\n")
                self.assertTrue(self.changed(lambda: support.write("sub/named.txt", "tally==2\n"),
                                             pip_options=[option]))

    def test_file_is_decoded_as_pip_decodes_it(self):
        # By the mark that it starts with, else by a coding comment in its first two lines.
        pinned = "tally==1.0 ; platform_release != '\u00e9'\n"
        text = "-r named.txt\n" + pinned
        files = [
            ("utf-8 with its mark", codecs.BOM_UTF8 + text.encode("utf-8")),
            ("utf-16-le", codecs.BOM_UTF16_LE + text.encode("utf-16-le")),
            ("utf-16-be", codecs.BOM_UTF16_BE + text.encode("utf-16-be")),
            ("utf-32-le", codecs.BOM_UTF32_LE + text.encode("utf-32-le")),
            ("utf-32-be", codecs.BOM_UTF32_BE + text.encode("utf-32-be")),
            ("latin-1 by its comment", ("# -*- coding: latin-1 -*-\n" + text).encode("latin-1")),
            ("cp1252 by the second line's",
             ("#!/bin/false\n# vim: set fileencoding=cp1252 :\n" + text).encode("cp1252")),
        ]
        for name, data in files:
            with self.subTest(encoding=name):
                self.fresh()
                with open("requirements.txt", "wb") as file:
                    file.write(data)
                support.write("named.txt", "other==1\n")
                self.assertIn(pinned.strip(),
                              [line.text for line in Inputs.read("requirements.txt", []).lines])
                self.assertTrue(self.changed(lambda: support.write("named.txt", "other==2\n")))

    def test_requirements_file_beside_the_working_folder(self):
        # The file that setup.sh names is taken from the working folder; what it names, from
        # its own folder, wherever that is.
        support.write("sub/requirements.txt", "-c constraints.txt\n")
        support.write("sub/constraints.txt", "tally==1.0\n")
        support.write("constraints.txt", "tally==1.0\n")
        self.assertTrue(self.changed(lambda: support.write("sub/constraints.txt", "tally==2\n"),
                                     requirements="sub/requirements.txt"))
        self.assertFalse(self.changed(lambda: support.write("constraints.txt", "tally==2\n"),
                                      requirements="sub/requirements.txt"))

    def test_comment_only_edit_changes_nothing(self):
        edits = [
            ("requirements.txt", "# What the application needs.\n-r named.txt  # pins\n\n"
                                 "tally==1.0    # tested\n"),
            ("named.txt", "# Tested with these.\nother==2 # the last that works\n"),
        ]
        for path, text in edits:
            with self.subTest(path=path):
                self.fresh()
                support.write("requirements.txt", "-r named.txt\ntally==1.0\n")
                support.write("named.txt", "other==2\n")
                self.assertFalse(self.changed(lambda: support.write(path, text)))

    def test_urls_are_kept_not_followed(self):
        url = "https://example.invalid/requirements.txt"
        cases = [
            ("-r " + url, []),
            ("-c " + url, []),
            ("--requirement=" + url, []),
            ("--find-links " + url, []),
            ("tally==1.0", ["--find-links", url]),
            ("tally==1.0", ["-f", url]),
            ("tally @ " + url, []),
            ("tally[extra]@" + url + " ; python_version >= '3'", []),
            (url + "; python_version >= '3'", []),
        ]
        for line, pip_options in cases:
            with self.subTest(line=line, pip_options=pip_options):
                self.fresh()
                support.write("requirements.txt", line + "\n")
                read = Inputs.read("requirements.txt", pip_options)
                self.assertEqual([source.path for source in read.of_kind("url")], [url])

    def test_file_that_names_itself_is_read_once(self):
        support.write("requirements.txt", "-r other.txt\ntally==1.0\n")
        support.write("other.txt", "-r requirements.txt\n-c ./requirements.txt\n")
        lines = [line.text for line in Inputs.read("requirements.txt", []).lines]
        self.assertEqual(lines.count("tally==1.0"), 1)

    def test_missing_requirements_file_raises(self):
        for requirements in ["absent.txt", "present.txt"]:
            with self.subTest(requirements=requirements):
                self.fresh()
                support.write("present.txt", "-r absent.txt\n")
                with self.assertRaises(OSError):
                    Inputs.read(requirements, ["--no-index", "--find-links", "wheels"])


class WheelFolders(Case):
    """A folder of wheels, wherever pip is told of it: a wheel that appears or is replaced
    changes what pip installs with the requirements as they were."""

    # (requirements file, its text, pip's options, the folder of wheels that pip reads)
    PLACES = [
        ("requirements.txt", "tally==1.0\n", ["--no-index", "--find-links", "wheels"], "wheels"),
        ("requirements.txt", "tally==1.0\n", ["--no-index", "--find-links=wheels"], "wheels"),
        ("requirements.txt", "tally==1.0\n", ["--no-index", "-f", "wheels"], "wheels"),
        ("requirements.txt", "tally==1.0\n", ["--no-index", "-fwheels"], "wheels"),
        # In a requirements file, beside that file where it is there; else from here.
        ("sub/requirements.txt", "--find-links wheels\ntally==1.0\n", ["--no-index"],
         "sub/wheels"),
        ("sub/requirements.txt", "-f wheels\ntally==1.0\n", ["--no-index"], "sub/wheels"),
        ("sub/requirements.txt", "--find-links=shared\ntally==1.0\n", ["--no-index"], "shared"),
        # A file: URL's path, from here.
        ("requirements.txt", "tally==1.0\n",
         ["--no-index", "--find-links", "file://{here}/wheels"], "wheels"),
        ("requirements.txt", "tally==1.0\n", ["--no-index", "-ffile://localhost{here}/wheels"],
         "wheels"),
        ("sub/requirements.txt", "--find-links file://{here}/shared\ntally==1.0\n",
         ["--no-index"], "shared"),
        ("sub/requirements.txt", "-f file://{here}/sub/wheels\ntally==1.0\n", ["--no-index"],
         "sub/wheels"),
    ]

    def test_wheel_changes_show(self):
        def new_wheel(folder):
            support.wheel(folder, "other", "1.0", {"other.py": ""})

        def rebuilt_larger(folder):
            support.wheel(folder, "tally", "1.0", {"tally.py": "print('rebuilt')\n"})

        def unpacked_over(folder):
            # Same name, same size, and the times of the first: as from an archive that keeps
            # them. Only its change of status shows it.
            path = os.path.join(folder, "tally-1.0-py3-none-any.whl")
            old = os.stat(path)
            with open(path, "rb") as file:
                data = bytearray(file.read())
            data[-1] ^= 1
            with open(path + ".part", "wb") as file:
                file.write(data)
            os.utime(path + ".part", ns=(old.st_atime_ns, old.st_mtime_ns))
            os.replace(path + ".part", path)

        for requirements, text, pip_options, folder in self.PLACES:
            for change in [new_wheel, rebuilt_larger, unpacked_over]:
                with self.subTest(pip_options=pip_options, text=text, change=change.__name__):
                    self.fresh()
                    support.write(requirements, self.here(text))
                    support.wheel(folder, "tally", "1.0", {"tally.py": ""})
                    self.assertTrue(self.changed(lambda: change(folder), requirements,
                                                 pip_options))

    def test_folder_beside_the_requirements_file_wins(self):
        support.write("sub/requirements.txt", "--find-links wheels\ntally==1.0\n")
        support.wheel("sub/wheels", "tally", "1.0", {"tally.py": ""})
        support.wheel("wheels", "tally", "1.0", {"tally.py": ""})
        self.assertFalse(self.changed(
            lambda: support.wheel("wheels", "other", "1.0", {"other.py": ""}),
            "sub/requirements.txt", ["--no-index"]))

    def test_options_folder_is_the_working_folders(self):
        # Even where the requirements file has one of that name beside it.
        support.write("sub/requirements.txt", "tally==1.0\n")
        support.wheel("sub/wheels", "tally", "1.0", {"tally.py": ""})
        support.wheel("wheels", "tally", "1.0", {"tally.py": ""})
        pip_options = ["--no-index", "--find-links", "wheels"]
        for folder, read in [("wheels", True), ("sub/wheels", False)]:
            with self.subTest(folder=folder):
                self.assertEqual(self.changed(
                    lambda: support.wheel(folder, "other", "1.0", {"other.py": ""}),
                    "sub/requirements.txt", pip_options), read)


class LocalProjects(Case):
    """A project that pip builds from its folder: a change in its sources shows, and what a
    build leaves in the folder does not, or every start would make the environment anew."""

    WAYS = [
        ("-e ./pkg\n", []),
        ("--editable=./pkg\n", []),
        ("./pkg\n", []),
        # Extras and markers are not part of the path.
        ("./pkg[extra] ; python_version >= '3'\n", []),
        ("./pkg;python_version>='3'\n", []),
        ("-e ./pkg[extra]\n", []),
        (".\n", []),
        ("tally==1.0\n", ["-e", "./pkg"]),
        # A file: URL's path, with the project's name or without.
        ("pkg @ file://{here}/pkg/\n", []),
        ("pkg[extra] @ file://localhost{here}/pkg ; python_version >= '3'\n", []),
        ("-e file://{here}/pkg\n", []),
        ("--editable=file://{here}/pkg[extra]\n", []),
        ("tally==1.0\n", ["--editable", "file://{here}/pkg"]),
    ]

    def project(self):
        support.write("pkg/pyproject.toml", "[project]\nname = 'pkg'\nversion = '1'\n")
        support.write("pkg/src/pkg/__init__.py", "VALUE = 1\n")

    def test_source_change_shows(self):
        changes = [
            ("edited", lambda: support.write("pkg/src/pkg/__init__.py", "VALUE = 2\n")),
            ("added", lambda: support.write("pkg/src/pkg/more.py", "")),
            ("removed", lambda: os.remove("pkg/src/pkg/__init__.py")),
        ]
        for text, pip_options in self.WAYS:
            for name, change in changes:
                with self.subTest(line=text, pip_options=pip_options, change=name):
                    self.fresh()
                    support.write("requirements.txt", self.here(text))
                    self.project()
                    self.assertTrue(self.changed(change, pip_options=pip_options))

    # Each file written, and whether it changes what pip reads: only beside the files that a
    # project is built by are build/ and dist/ a build's, and what a build leaves is no change.
    WRITTEN = [
        ("pkg/src/pkg/build/__init__.py", True),
        ("pkg/src/pkg/dist/data.txt", True),
        ("pkg/build/lib/pkg/__init__.py", False),
        ("pkg/dist/pkg-1.tar.gz", False),
        ("pkg/src/pkg.egg-info/PKG-INFO", False),
        ("pkg/pkg.egg-info/SOURCES.txt", False),
        ("pkg/src/pkg/__pycache__/__init__.cpython-36.pyc", False),
        ("pkg/.eggs/README.txt", False),
        ("pkg/.git/HEAD", False),
        ("pkg/src/pkg/.__init__.py.swp", False),
        ("build/bdist.linux-x86_64/wheel", False),
    ]

    def test_source_changes_and_what_a_build_leaves_does_not(self):
        for text, pip_options in self.WAYS:
            for path, changes in self.WRITTEN:
                with self.subTest(line=text, pip_options=pip_options, path=path):
                    self.fresh()
                    support.write("requirements.txt", self.here(text))
                    self.project()
                    self.assertEqual(self.changed(lambda: support.write(path, "built"),
                                                  pip_options=pip_options), changes)


class Archives(Case):
    """A wheel or source archive that a requirement names by its file, by path or by file: URL:
    one rebuilt under the same name is installed though the line says the same."""

    WHEEL = "tally-1.0-py3-none-any.whl"
    # (requirement line, the archive that it names)
    LINES = [
        (WHEEL, WHEEL),
        (WHEEL + "[extra] ; python_version > '3'", WHEEL),
        ("tally-1.0.tar.gz --hash=sha256:" + "0" * 64, "tally-1.0.tar.gz"),
        ("Tally-1.0.ZIP", "Tally-1.0.ZIP"),
        ("tally-1.0.tar.bz2", "tally-1.0.tar.bz2"),
        ("tally-1.0.tgz", "tally-1.0.tgz"),
        ("tally @ file://{here}/" + WHEEL, WHEEL),
        ("tally[extra]@file://localhost{here}/" + WHEEL + " ; python_version > '3'", WHEEL),
        ("file://{here}/wheels%20here/" + WHEEL, "wheels here/" + WHEEL),
        ("tally @ file://{here}/wheels%20here/tally-1.0.tar.gz", "wheels here/tally-1.0.tar.gz"),
    ]

    def test_rebuilt_archive_shows(self):
        for line, archive in self.LINES:
            with self.subTest(line=line):
                self.fresh()
                support.write("requirements.txt", self.here(line) + "\n")
                support.write(archive, "built\n")
                self.assertTrue(self.changed(lambda: support.write(archive, "rebuilt\n")))

    def test_name_without_an_archives_ending_is_a_project_to_find(self):
        # Though a file of that name is here, as pip takes it.
        support.write("requirements.txt", "tally\n")
        support.write("tally", "#!/bin/sh\n")
        self.assertFalse(self.changed(lambda: support.write("tally", "#!/bin/bash\n")))


if __name__ == "__main__":
    unittest.main()
