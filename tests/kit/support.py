"""What the kit's tests share: the kit's modules on the path, and the files they make."""

import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import zipfile

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                           os.pardir))
KIT = os.path.join(REPOSITORY, "kit")
# What each user's start runs, and what only the author runs.
START = os.path.join(KIT, "start")
AUTHOR = os.path.join(KIT, "author")
# The example application's run.sh and requirements, which an author writes beside the kit.
EXAMPLE = os.path.join(REPOSITORY, "examples", "venv")
sys.path[:0] = [START, AUTHOR]


def temporary_folder(test):
    """A folder of the test's own, by its real path, removed at its end."""
    folder = os.path.realpath(tempfile.mkdtemp(prefix="kit-test-"))
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def in_folder(test, folder):
    """Runs the rest of the test in `folder`, as setup.sh runs the kit in the application's."""
    test.addCleanup(os.chdir, os.getcwd())
    os.chdir(folder)


def write(path, text):
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def next_tick(folder):
    """Returns once a file written from now on gets a later time than any written before: the
    file system's clock moves in steps of some milliseconds, and a change made within the step
    of the last look would show in no time. `folder` is outside what the test looks at."""
    probe = os.path.join(folder, ".clock")
    write(probe, "")
    before = os.stat(probe).st_mtime_ns
    deadline = time.monotonic() + 10
    while os.stat(probe).st_mtime_ns == before:
        if time.monotonic() > deadline:
            raise AssertionError("the file system's clock did not move in 10 seconds")
        os.utime(probe)


def wheel(folder, name, version, files):
    """A wheel of `files` ({path: text}), as a build backend writes one: a zip with the files,
    the package's metadata, and its RECORD of every file with its hash and size."""
    info = "{}-{}.dist-info".format(name, version)
    contents = dict(files)
    contents[info + "/METADATA"] = "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(
        name, version)
    contents[info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: kit-tests\n"
                                 "Root-Is-Purelib: true\nTag: py3-none-any\n")
    rows = []
    for path, text in sorted(contents.items()):
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        rows.append("{},sha256={},{}\n".format(path, digest.decode(), len(data)))
    contents[info + "/RECORD"] = "".join(rows) + info + "/RECORD,,\n"
    path = os.path.join(folder, "{}-{}-py3-none-any.whl".format(name, version))
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(path, "w") as archive:
        for member, text in sorted(contents.items()):
            archive.writestr(member, text)
    return path


VERSION = "{}.{}".format(*sys.version_info[:2])
SITE = os.path.join("lib", "python" + VERSION, "site-packages")
# The files of one installed package, as its RECORD lists them: the last has no size.
PACKAGE = [
    (os.path.join(SITE, "tally", "__init__.py"), "VALUE = 1\n"),
    (os.path.join(SITE, "tally-1.0.dist-info", "METADATA"), "Name: tally\nVersion: 1.0\n"),
    (os.path.join("bin", "tally"), "#!/bin/sh\n"),
    (os.path.join(SITE, "tally-1.0.dist-info", "RECORD"), None),
]
WANTED = "== requirements.txt\ntally==1.0\n"


def settings_stream(**settings):
    """Settings as settings.sh writes them: the kit's level, then each setting's name, its number
    of words and its words, every one ended by a NUL."""
    words = ["kit_level", "1", "1"]
    for name, values in settings.items():
        words += [name, str(len(values))] + values
    return b"".join(os.fsencode(word) + b"\0" for word in words)


def made_environment(data, folder, program, link=None, wanted=WANTED):
    """An environment as a make leaves it, made by hand: the package's files, their record, and
    the stamp that names the interpreter and where it was made; `link` names it, as the link of
    the one in use does."""
    env = os.path.join(data, folder)
    for path, text in PACKAGE:
        write(os.path.join(env, path), text or "tally/__init__.py,,\n")
    record = {os.path.join(SITE, "tally-1.0.dist-info"): [
        [path, str(len(text)) if text is not None else ""] for path, text in PACKAGE]}
    write(os.path.join(env, "kit-record.json"), json.dumps(record))
    write(os.path.join(env, "kit-stamp.txt"), "{}made with {} {}\nmade at {}\n".format(
        wanted, program, VERSION, os.path.realpath(env)))
    if link:
        os.symlink(folder, os.path.join(data, link))
    return env
