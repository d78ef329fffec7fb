"""What the start's Python part tells the user, and how a line of it is made safe to show.

Each failure is a SetupFailed with what the user can act on; the lines that a start prints on its
way, and those it writes in install.log, are here too. The bash part's are in messages.sh.
"""

import codecs
import os
import sys


class SetupFailed(Exception):
    """What to tell the user, who can act on it."""


def shown(text):
    """`text` as bytes that the launcher reads as text in the locale's encoding, which it takes
    to be UTF-8 in the C locale. A path's bytes that are not text in it are shown as \\xNN, and
    a CR as \\r."""
    codeset = codecs.lookup(sys.stdout.encoding or "utf-8").name
    if codeset == "ascii":
        codeset = "utf-8"
    # A path's bytes, as the system has them: those that were not text are surrogates here.
    try:
        raw = text.encode(sys.getfilesystemencoding(), "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogateescape")
    encoded = raw.decode(codeset, "backslashreplace").encode(codeset, "replace")
    # The launcher ends a line at a lone CR, as a setting saved with Windows line ends holds.
    return encoded.replace(b"\r", b"\\r")


def say(line):
    sys.stdout.buffer.write(shown(line) + b"\n")
    sys.stdout.buffer.flush()


# The lines of a start on its way.

def creating(env):
    return "Creating a virtual environment in {}".format(env)


def made_anew(env, path, found):
    """`found`: "gone", "emptied" or "changed"."""
    what = {"gone": "lacks {}", "emptied": "holds {} emptied",
            "changed": "holds {} changed from what was installed"}[found].format(path)
    return "The environment in {} {}, so it is made anew".format(env, what)


# What install.log holds beside what pip printed.

def kept_changed(env, path):
    return ("The environment in {} holds {} changed since it was installed, as an application "
            "may change its own files: it is kept.\n".format(env, path))


def not_followed(url):
    return ("Setup does not follow what pip reads at {}: a change there is installed only at a "
            "start that finds another change.\n".format(url))


def own_fault(when):
    return "\nSetup's own fault, at {}:\n".format(when)


def compile_stopped(env, error):
    return ("Compiling the modules of {} stopped at an error of the disk: {}. The next start "
            "compiles the rest.\n".format(env, error))


# Why a start failed.

def no_room(data):
    return SetupFailed("Setup ran out of disk space in {}. Make room there, then start the "
                       "application again.".format(data))


def no_network(index):
    return SetupFailed("Setup could not reach {}, the package index that it downloads what the "
                       "application needs from. Connect to the network, then start the "
                       "application again.".format(index))


def untrusted_index(index):
    return SetupFailed("Setup could not trust the certificate of {}, the package index that it "
                       "downloads what the application needs from. If your network has a "
                       "certificate authority of its own, name its file in pip's cert setting "
                       "(PIP_CERT, or cert in ~/.config/pip/pip.conf), then start the "
                       "application again.".format(index))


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


def requirements_missing(folder, requirements):
    return SetupFailed("The application's folder, {}, lacks {}, or a file that it names. Install "
                       "the application again.".format(folder, requirements))


def no_venv_module(package):
    return SetupFailed("Setup needs Python's venv module, which this system lacks. Install {}, "
                       "then start the application again.".format(package))


def path_not_utf8(data):
    return SetupFailed("Setup cannot make the application's environment in {}: Python's tools "
                       "need a folder whose path is UTF-8 text, and this one's is not. Rename the "
                       "folder, or set XDG_DATA_HOME to another, then start the application "
                       "again.".format(data))


def editable_unwritable(path):
    return SetupFailed("The application's requirements install {} in place (-e), which pip can "
                       "do only in a folder that you may write. Send this to the application's "
                       "makers.".format(path))


def no_fitting_version(project, python, machine, log_path):
    return SetupFailed("Setup found no version of {} that installs on this system, Python {} on "
                       "{}. Send {} to the application's makers.".format(project, python, machine,
                                                                        log_path))


def step_failed(step, detail, log_path):
    """`detail`, pip's first error, or "" where it gave none."""
    return SetupFailed("Setup failed while {}{}. Send {} to the application's makers.".format(
        step, ": " + detail if detail else "", log_path))
