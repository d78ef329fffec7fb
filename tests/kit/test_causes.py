"""What a start tells a user whose install failed, by what pip's log shows: what they can act on,
else pip's own error."""

import os
import sys
import unittest

import support
import causes
from messages import SetupFailed, no_network, no_room, untrusted_index


# The indexes that pip asked, without their logins.
INDEXES = ["https://mirror.example/simple", "https://example.invalid/simple"]


class InstallFailed(unittest.TestCase):
    """What the user is told of a failed install: what they can act on, else pip's error."""

    STEP = "installing the requirements with pip"
    LOGS = [
        (b"Collecting tally==1.0\nERROR: Could not install packages due to an OSError: "
         b"[Errno 28] No space left on device\n", "room", None),
        (b"OSError: [Errno 122] Disk quota exceeded: '/home/user/.local/share/tally'\n",
         "room", None),
        (b"WARNING: Retrying (Retry(total=4, connect=None, read=None, redirect=None, status=None))"
         b" after connection broken by 'NewConnectionError('<pip._vendor.urllib3.connection."
         b"HTTPSConnection object at 0x7f>: Failed to establish a new connection: [Errno -3] "
         b"Temporary failure in name resolution')': /simple/tally/\n"
         b"ERROR: Could not find a version that satisfies the requirement tally==1.0 "
         b"(from versions: none)\n", "network", None),
        (b"Could not fetch URL https://example.invalid/simple/tally/: There was a problem "
         b"confirming the ssl certificate: HTTPSConnectionPool(host='example.invalid', port=443)"
         b": Max retries exceeded with url: /simple/tally/ (Caused by SSLError(SSLCertVerificati"
         b"onError(1, '[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: self-signed "
         b"certificate (_ssl.c:992)'))) - skipping\n"
         b"ERROR: Could not find a version that satisfies the requirement tally==1.0 "
         b"(from versions: none)\n", "certificate", None),
        (b"Collecting nothere==1.0\nERROR: Could not find a version that satisfies the "
         b"requirement nothere==1.0 (from versions: none)\n"
         b"ERROR: No matching distribution found for nothere==1.0\n", "error",
         "Could not find a version that satisfies the requirement nothere==1.0 "
         "(from versions: none)"),
        # The wheels folder holds the project's wheels, of another machine's kind.
        (b"ERROR: Could not find a version that satisfies the requirement Fast_Math==2.0 "
         b"(from -r requirements.txt (line 1)) (from versions: )\n", "unfit", None),
        (b"Processing ./wheels/tally-1.0-py3-none-any.whl\nERROR: Wheel 'tally' located at "
         b"caf\xe9 \xff is invalid.\n", "error", "Wheel 'tally' located at caf"),
        (b"Traceback (most recent call last):\nKeyError: 'tally'\n", "error", None),
        # pip's own full stop or colon is not doubled.
        (b"ERROR: Can not perform a '--user' install. User site-packages are not visible in "
         b"this virtualenv.\n", "error", "Can not perform a '--user' install. User site-packages "
         "are not visible in this virtualenv. Send"),
        # pip 9, and the pips before 19, write their error last, without ERROR:.
        (b"Collecting srconly>=1.0\n  Could not find a version that satisfies the requirement "
         b"srconly>=1.0 (from -r requirements.txt (line 1)) (from versions: )\nNo matching "
         b"distribution found for srconly>=1.0 (from -r requirements.txt (line 1))\n", "error",
         "No matching distribution found for srconly>=1.0 (from -r requirements.txt (line 1))"),
        (b"    ImportError: No module named 'setuptools'\n    \n    --------------------------"
         b"--------------\nCommand \"/env/bin/python -u -c \"import setuptools, tokenize;__file"
         b"__='/tmp/pip-build-abc/srconly/setup.py';f=getattr(tokenize, 'open', open)(__file__);"
         b"code=f.read().replace('\\r\\n', '\\n');f.close();exec(compile(code, __file__, 'e"
         b"xec'))\" egg_info --egg-base pip-egg-info\" failed with error code 1 in /tmp/pip-buil"
         b"d-abc/srconly/\n", "error", "Command \"/env/bin/python -u -c \"import setuptools, "
         "tokenize;__file__='/tmp/pip-build-abc/srconly/set \u2026 'exec'))\" egg_info --egg-"
         "base pip-egg-info\" failed with error code 1 in /tmp/pip-build-abc/srconly/. Send"),
        (b"THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE. If you have "
         b"updated the package versions, please update the hashes.\n    tally==1.0 from "
         b"file:///app/wheels/tally-1.0-py3-none-any.whl:\n        Expected sha256 00\n"
         b"             Got        11\n\n", "error",
         "THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE"),
        # A pip that a build ran, inside the box that pip draws around what it printed.
        (b"  \xc3\x97 pip subprocess to install build dependencies did not run successfully.\n"
         b"  \xe2\x94\x82 exit code: 1\n  \xe2\x95\xb0\xe2\x94\x80> [2 lines of output]\n"
         b"      ERROR: Could not find a version that satisfies the requirement setuptools>=40.8"
         b" (from versions: none)\n      [end of output]\n  \n  note: This error originates "
         b"from a subprocess.\nerror: subprocess-exited-with-error\n", "error",
         "Could not find a version that satisfies the requirement setuptools>=40.8 (from "
         "versions: none). Send"),
        (b"error: subprocess-exited-with-error\n\n\xc3\x97 Getting requirements to build wheel "
         b"did not run successfully.\n\xe2\x94\x82 exit code: 1\n\xe2\x95\xb0\xe2\x94\x80> "
         b"See above for output.\n\nnote: This error originates from a subprocess.\n", "error",
         "Getting requirements to build wheel did not run successfully. Send"),
        (b"ERROR: In --require-hashes mode, all requirements must have their versions pinned "
         b"with ==. These do not:\n    tally from file:///app/wheels/tally-1.0.whl\n", "error",
         "In --require-hashes mode, all requirements must have their versions pinned with ==. "
         "These do not. Send"),
    ]

    def test_cause_told(self):
        data = support.temporary_folder(self)
        log = os.path.join(data, "install.log")
        support.write(os.path.join(data, "wheels", "fast.math-2.0-cp311-cp311-linux_s390x.whl"),
                      "")
        from_folder = ["--no-index", "--find-links", os.path.join(data, "wheels")]
        system = "Python {}.{} on {}".format(sys.version_info[0], sys.version_info[1],
                                             causes.machine())
        for logged, cause, detail in self.LOGS:
            with self.subTest(log=logged[:60]):
                with open(log, "wb") as file:
                    file.write(logged)
                failure = causes.install_failed(self.STEP, log, data, from_folder, INDEXES)
                self.assertIsInstance(failure, SetupFailed)
                told = str(failure)
                if cause == "unfit":
                    self.assertEqual(told, "Setup found no version of Fast_Math that installs on "
                                     "this system, {}. Send {} to the application's makers."
                                     .format(system, log))
                elif cause == "room":
                    self.assertEqual(told, str(no_room(data)))
                elif cause == "network":
                    # pip named no host: the first index that it asked.
                    self.assertEqual(told, str(no_network(INDEXES[0])))
                elif cause == "certificate":
                    self.assertEqual(told, str(untrusted_index(INDEXES[1])))
                else:
                    self.assertIn(self.STEP, told)
                    self.assertIn(log, told)
                    if detail:
                        self.assertIn(": " + detail, told)

    def test_none_fits_from_an_index(self):
        """An index lists only the versions whose files fit; one that lists none may lack the
        project, or want a login, which is no fault of the system's."""
        data = support.temporary_folder(self)
        log = os.path.join(data, "install.log")
        for listed, fits in (("0.9, 1.1", False), ("none", True), ("", True)):
            with self.subTest(listed=listed):
                support.write(log, "ERROR: Could not find a version that satisfies the "
                                   "requirement nothere==1.0 (from versions: {})\n".format(listed))
                told = str(causes.install_failed(self.STEP, log, data,
                                                 ["--index-url", "file:///x"]))
                self.assertEqual(told.startswith("Setup found no version of nothere that "
                                                 "installs on this system, Python "), not fits,
                                 told)

    def test_a_file_that_pip_may_not_read(self):
        """pip reads only the wheels that it picks: its refusal names the one, where it is the
        application's, and not where it is the user's."""
        app = support.temporary_folder(self)
        support.in_folder(self, app)
        wheel = os.path.join(app, "wheels", "tally-1.0-py3-none-any.whl")
        support.write(wheel, "")
        log = os.path.join(support.temporary_folder(self), "install.log")
        for path, named in ((wheel, True), ("/home/user/.cache/pip/x", False)):
            with self.subTest(path=path):
                support.write(log, "ERROR: Could not install packages due to an OSError: "
                                   "[Errno 13] Permission denied: '{}'\n".format(path))
                told = str(causes.install_failed(self.STEP, log, app,
                                                 ["--no-index", "--find-links", "wheels"]))
                self.assertEqual(told.startswith("Setup cannot read " + wheel), named, told)


if __name__ == "__main__":
    unittest.main()
