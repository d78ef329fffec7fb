"""An environment's stamp: what it was made from, where, and with which Python."""

import os

# How the kit's own files hold text: paths as their bytes are, whatever the locale.
TEXT = {"encoding": "utf-8", "errors": "surrogateescape"}
STAMP = "kit-stamp.txt"


def on_disk(text):
    """A path read as UTF-8 text, as the file system's functions take it: Python 3.6 in the C
    locale takes a path's bytes that are not ASCII for surrogates."""
    return os.fsdecode(text.encode(**TEXT))


def stamp(env, wanted):
    """What `env`'s stamp holds, made where it is from what `wanted` describes."""
    return (wanted + "made at {}\n".format(env)).encode(**TEXT)


def is_stamped(env, wanted):
    """Whether `env` was made from what `wanted` describes, where it is."""
    try:
        with open(os.path.join(env, STAMP), "rb") as file:
            return file.read() == stamp(env, wanted)
    except OSError:
        return False


def write_stamp(env, wanted):
    with open(os.path.join(env, STAMP), "wb") as file:
        file.write(stamp(env, wanted))
