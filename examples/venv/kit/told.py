"""What the kit tells the user."""

import codecs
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
