"""What the kit tells the user."""

import codecs
import os
import sys


class SetupFailed(Exception):
    """What to tell the user, who can act on it."""


def shown(text):
    """`text` as bytes that the launcher reads as text in the locale's encoding, which it takes
    to be UTF-8 in the C locale. A path's bytes that are not text in it are shown as \\xNN."""
    codeset = codecs.lookup(sys.stdout.encoding or "utf-8").name
    if codeset == "ascii":
        codeset = "utf-8"
    # A path's bytes, as the system has them: those that were not text are surrogates here.
    try:
        raw = text.encode(sys.getfilesystemencoding(), "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogateescape")
    return raw.decode(codeset, "backslashreplace").encode(codeset, "replace")


def say(line):
    sys.stdout.buffer.write(shown(line) + b"\n")
    sys.stdout.buffer.flush()


def no_room(data):
    return SetupFailed("Setup ran out of disk space in {}. Make room there, then start the "
                       "application again.".format(data))


def unreadable(path):
    """What to tell a user whose account may not read `path`, a file or folder of the
    application's, or a folder on the way to it, which is named instead."""
    path = os.path.abspath(path)
    folder = "/"
    for part in path.split(os.sep)[1:-1]:
        folder = os.path.join(folder, part)
        if not os.access(folder, os.X_OK):
            path = folder
            break
    if os.path.isdir(path):
        return SetupFailed("Setup cannot open {}, a folder of the application's that your account "
                           "may not open. Ask whoever installed the application to make it open to "
                           "every user, then start the application again.".format(path))
    return SetupFailed("Setup cannot read {}, a file of the application's that your account may "
                       "not read. Ask whoever installed the application to make it readable by "
                       "every user, then start the application again.".format(path))
