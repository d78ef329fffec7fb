"""run.sh's settings, as settings.sh hands them to the kit's Python: at a start, and to the
author's check, which runs the folder's own setup.sh for them."""

import os


class Settings:
    """Each setting's words, the kit's defaults in place of those that run.sh leaves out, and
    the kit's level, which comes first."""

    def __init__(self, stream):
        """`stream` holds each as its name, its number of words and its words, every one ended by
        a NUL. ValueError where it holds anything else."""
        pieces = stream.split(b"\0")
        if pieces.pop() != b"":
            raise ValueError("the settings do not end with a NUL")
        self.values = {}
        while pieces:
            if len(pieces) < 2:
                raise ValueError("the settings end at a name")
            name, count = os.fsdecode(pieces[0]), int(pieces[1])
            if count < 0 or len(pieces) < 2 + count:
                raise ValueError("the settings end within {}'s words".format(name))
            self.values[name] = [os.fsdecode(word) for word in pieces[2:2 + count]]
            del pieces[:2 + count]

    def words(self, name):
        return self.values[name]

    def word(self, name):
        return " ".join(self.values[name])

    def __contains__(self, name):
        return name in self.values
