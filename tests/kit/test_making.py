"""Making an environment: what a make records of it."""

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


if __name__ == "__main__":
    unittest.main()
