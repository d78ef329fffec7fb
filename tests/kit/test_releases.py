"""Which Pythons a release's Requires-Python takes, as a start chooses its pip by it and the
author's check judges the pips that a folder ships."""

import unittest

from releases import admits


class RequiresPython(unittest.TestCase):
    def test_admits(self):
        cases = [(">=3.7", (3, 6), False), (">=3.7", (3, 7), True), ("<3.8,>=3.6", (3, 8), False),
                 (">=2.7,!=3.0.*,!=3.1.*,!=3.2.*", (3, 2), False),
                 (">=2.7,!=3.0.*,!=3.1.*,!=3.2.*", (3, 6), True), ("~=3.6", (3, 9), True),
                 ("~=3.6.1", (3, 7), False), ("~=3.6.1", (3, 6, 15), True), ("", (3, 6), True),
                 # A start's Python, of three numbers.
                 (">=3.11.8", (3, 11, 7), False), ("==3.11.*", (3, 11, 7), True),
                 ("== 3.11", (3, 11, 7), False),
                 # What it cannot read takes nothing.
                 (">=3.6, later", (3, 11), False), ("~=3", (3, 11), False),
                 (">=3.*", (3, 11), False)]
        for asked, version, expected in cases:
            with self.subTest(asked=asked, version=version):
                self.assertEqual(admits(asked, version), expected)


if __name__ == "__main__":
    unittest.main()
