"""The pip that a start uses: which wheel of it is chosen."""

import os
import sys
import unittest
import zipfile
from unittest import mock

import support
import shared_pip
from messages import SetupFailed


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
            system = shared_pip.systems_pip_wheel()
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
            ("99.0", "~=3.6", True),
            ("99.0", "~=3.{}".format(sys.version_info[1] + 1), False),
            # What it cannot read, it does not take for a pip that runs.
            ("99.0", ">=3.6, later", False),
            ("0.1", ">=3.6", False),
        ]
        for version, requires_python, chosen in cases:
            with self.subTest(version=version, requires_python=requires_python):
                folder = support.temporary_folder(self)
                shipped = self.shipped(folder, version, requires_python)
                self.assertEqual(shared_pip.pip_wheel(["--no-index", "--find-links", folder]),
                                 shipped if chosen else system)

    def test_a_shipped_one_serves_a_system_without_ensurepip(self):
        folder = support.temporary_folder(self)
        shipped = self.shipped(folder, "21.3.1", ">=3.6")
        lacking = mock.patch.object(shared_pip, "systems_pip_wheel",
                                    side_effect=shared_pip.missing_venv())
        with lacking:
            self.assertEqual(shared_pip.pip_wheel(["--find-links", folder]), shipped)
            with self.assertRaises(SetupFailed):
                shared_pip.pip_wheel([])

    def test_a_broken_one_is_passed_by(self):
        folder = support.temporary_folder(self)
        support.write(os.path.join(folder, "pip-99.0-py3-none-any.whl"), "not a zip")
        self.assertFalse(shared_pip.runs_here(os.path.join(folder, "pip-99.0-py3-none-any.whl")))


if __name__ == "__main__":
    unittest.main()
