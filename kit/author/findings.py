"""What kit/check found: each finding printed as it is found, one line each, counted for the
summary; and the check's own failure, where it cannot check at all."""

import os

from messages import say


class CheckFailed(Exception):
    """What stops the check before it can say anything of the folder."""


class Findings:
    """A fault stops some user's start; a warning does not."""

    def __init__(self):
        self.faults = 0
        self.warnings = 0

    def fault(self, text):
        self.faults += 1
        say("Fault: " + text)

    def warn(self, text):
        self.warnings += 1
        say("Warning: " + text)


def shown_path(path, folder):
    """A real path as the author knows it: inside the folder, from there."""
    return os.path.relpath(path, folder) if path.startswith(folder + os.sep) else path
