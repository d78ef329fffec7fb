"""What the kit tells the user."""

import sys


class SetupFailed(Exception):
    """What to tell the user, who can act on it."""


def say(line):
    sys.stdout.buffer.write(line.encode() + b"\n")
    sys.stdout.buffer.flush()


def no_room(data):
    return SetupFailed("Setup ran out of disk space in {}. Make room there, then start the "
                       "application again.".format(data))
