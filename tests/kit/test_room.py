"""The room that a new environment asks for before it is made: its bytecode counted, and of the
wheels beside the application only those that this start may install."""

import os
import unittest
import zipfile

import support
import room
import shared_pip
from inputs import Inputs
from messages import SetupFailed

LINKS = ["--no-index", "--find-links", "wheels"]
MEGABYTE = "x" * 1024 * 1024


def unpacked(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return sum(member.file_size for member in archive.infolist())


class RoomNeeded(unittest.TestCase):
    def setUp(self):
        self.root = support.temporary_folder(self)
        support.in_folder(self, self.root)
        self.current = os.path.join(self.root, "data", "python3.9-aaaa")
        try:
            wheel = shared_pip.pip_wheel([])
        except SetupFailed as lacking:
            self.skipTest(str(lacking))
        # The pip that installs, as a start unpacks it; and one whose internals keep no tags
        # where any pip so far has kept them.
        self.pip = os.path.join(self.root, "pip")
        zipfile.ZipFile(wheel).extractall(self.pip)
        self.tagless_pip = os.path.join(self.root, "tagless-pip")
        support.write(os.path.join(self.tagless_pip, "pip", "__init__.py"), "")

    def room(self, requirements, options=LINKS, pip=None):
        support.write("requirements.txt", requirements)
        return room.room_needed(self.current, Inputs.read("requirements.txt", options),
                                pip or self.pip)

    def test_as_much_as_the_environment_it_replaces_with_its_bytecode(self):
        support.wheel("wheels", "tiny", "1.0", {"tiny.py": "VALUE = 1\n" * 1000})
        self.assertEqual(self.room("tiny\n", ["--index-url", "https://x.invalid/"]), 0)
        support.write(os.path.join(self.root, "data", "python3.9-aaaa.1", "module.py"), "x" * 5000)
        os.symlink("python3.9-aaaa.1", self.current)
        # Without a record, what its files take, its bytecode among them.
        self.assertEqual(self.room("tiny\n"), 5000)
        # Where the packages' files are recorded, as the kit records them, their sizes count,
        # and the bytecode that the compile wrote, as its mark says.
        support.write(os.path.join(self.current, "kit-record.json"),
                      '{"tiny.dist-info": [["module.py", "5000"], ["other.py", "300"]]}')
        support.write(os.path.join(self.current, "kit-compiled"), "700\n")
        self.assertEqual(self.room("tiny\n"), 6000)
        # A compile that did not end: the bytecode of that much source.
        os.remove(os.path.join(self.current, "kit-compiled"))
        self.assertGreater(self.room("tiny\n"), 5300)

    def test_only_the_wheels_that_this_start_may_install(self):
        machine = os.uname().machine
        other = "s390x" if machine != "s390x" else "x86_64"
        module = {"module.py": "VALUE = 1\n" * 100}
        # Each wheel added to the folder in turn: whether the room grows by what it unpacks to
        # and its bytecode, with the installing pip's tags and with a pip that keeps none.
        cases = [
            ("the project that a requirement names",
             ("tiny", "1.0", module, ["needed", 'optional ; extra == "more"']), True, True),
            ("a project that its Requires-Dist names",
             ("needed", "1.0", module, ["deeper (>=1.0)"]), True, True),
            ("a project that that one's Requires-Dist names",
             ("deeper", "1.0", module), True, True),
            ("a project of 1 MB that nothing requires",
             ("unrequired", "1.0", {"data.txt": MEGABYTE}), False, False),
            ("a project that only an extra not asked for requires",
             ("optional", "1.0", dict(module, data=MEGABYTE)), False, False),
            ("pip's own wheel", ("pip", "99.0", {"pip/data.txt": MEGABYTE}), False, False),
            ("the required project's wheel of another architecture",
             ("tiny", "2.0", dict(module, data=MEGABYTE), [], "py3-none-linux_" + other),
             False, True),
            ("the required project's wheel of another Python",
             ("tiny", "2.0", dict(module, data=MEGABYTE), [], "py2-none-any"), False, True),
        ]
        for what, wheel, with_tags, without in cases:
            with self.subTest(what):
                before = self.room("tiny\n"), self.room("tiny\n", pip=self.tagless_pip)
                size = unpacked(support.wheel("wheels", *wheel))
                after = self.room("tiny\n"), self.room("tiny\n", pip=self.tagless_pip)
                for counted, grown in zip((with_tags, without), (after[0] - before[0],
                                                                after[1] - before[1])):
                    if counted:
                        self.assertGreater(grown, size)
                    else:
                        self.assertEqual(grown, 0)
        # Asked for, the extra's requirement counts.
        self.assertGreater(self.room("tiny[more]\n") - self.room("tiny\n"), len(MEGABYTE))


if __name__ == "__main__":
    unittest.main()
