"""The folder that pip runs in: a project of the application's own is built in a copy."""

import errno
import os
import shutil
import unittest
from unittest import mock

import support
import build_folder
from inputs import Inputs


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

                with build_folder.where_pip_builds(env, Inputs.read("requirements.txt", [])) as folder:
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
                with build_folder.where_pip_builds(support.temporary_folder(self),
                                                   Inputs.read("requirements.txt", [])):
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
                with build_folder.where_pip_builds(app, Inputs.read("requirements.txt", [])) as folder:
                    self.assertEqual(folder, ".")


if __name__ == "__main__":
    unittest.main()
