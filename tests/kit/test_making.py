"""Making an environment: what a make records of it, and the room that it asks for."""

import base64
import hashlib
import os
import unittest

import support
import making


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


if __name__ == "__main__":
    unittest.main()
