"""Why a step of making an environment failed, by what its log shows: what the user can act on,
else pip's own first error."""

import os
import re
import sys

import messages
from inputs import settings_wheel_folders
from releases import normalized

# The errors by which pip and the Python it runs show a network that cannot be reached.
NETWORK_ERRORS = re.compile(
    rb"NewConnectionError|Failed to establish a new connection|Temporary failure in name "
    rb"resolution|Name or service not known|Network is unreachable|No route to host|"
    rb"ConnectTimeoutError|ProxyError")
# An index reached, whose certificate this machine does not trust.
CERTIFICATE_ERRORS = re.compile(rb"CERTIFICATE_VERIFY_FAILED|certificate verify failed")
DISK_FULL = re.compile(rb"No space left on device|Disk quota exceeded")
DENIED = re.compile(rb"\[Errno 13\] Permission denied: '(.+?)'$", re.M)
UNMET = re.compile(rb"Could not find a version that satisfies the requirement ([\w.-]+).*?"
                   rb"\(from versions: ?([^)]*)\)")
# The hosts that pip and its network library name where they fail.
HOSTS = re.compile(rb"host='([^']+)'|Could not fetch URL [a-z]+://(?:[^/@\s]*@)?([^/:\s]+)")
# pip's lines that are not its error: a warning, and a note or a box around a subprocess's.
NOT_ERRORS = ("WARNING:", "DEPRECATION:", "You are using pip", "You should consider", "note:",
              "hint:", "\u2502", "\u2570")
# The most of pip's error line that a user is shown; the log has it whole.
SHOWN_ERROR = 200


def install_failed(step, log_path, data, pip_source=(), indexes=()):
    """What to tell the user when `step` has failed; `indexes`, those that pip asked."""
    with open(log_path, "rb") as file:
        logged = file.read()
    if DISK_FULL.search(logged) or not has_room(data, 1024 * 1024):
        return messages.no_room(data)
    if CERTIFICATE_ERRORS.search(logged):
        return messages.untrusted_index(failed_index(logged, CERTIFICATE_ERRORS, indexes))
    if NETWORK_ERRORS.search(logged):
        return messages.no_network(failed_index(logged, NETWORK_ERRORS, indexes))
    denied = DENIED.search(logged)
    if denied and is_the_applications(os.fsdecode(denied.group(1)), pip_source):
        return messages.unreadable(os.path.realpath(os.fsdecode(denied.group(1))))
    unmet = UNMET.search(logged)
    # An index that lists no version at all may lack the project, or want a login.
    if unmet and (is_in_folders(unmet.group(1).decode(), pip_source) if
                  "--no-index" in pip_source else unmet.group(2) not in (b"", b"none")):
        return messages.no_fitting_version(unmet.group(1).decode(),
                                           "{}.{}".format(*sys.version_info), machine(), log_path)
    detail = pips_error(logged.decode(errors="replace"))
    return messages.step_failed(step, shortened(detail.rstrip(" .:;,")), log_path)


def failed_index(logged, errors, indexes):
    """The index whose host the first line of `errors` names, else the first that pip asked,
    else the host named."""
    from urllib.parse import urlsplit
    line = next(line for line in logged.splitlines() if errors.search(line))
    named = [host.decode(errors="replace") for found in HOSTS.findall(line)
             for host in found if host]
    for index in indexes:
        if urlsplit(index).hostname in named:
            return index
    return indexes[0] if indexes else (named[:1] or ["the package index"])[0]


def pips_error(output):
    """pip's own error line: its first ERROR: line; else the first of a pip or a build that it
    ran, indented; else the line that marks the step that failed; else its last line that is
    not indented, where pip 9 and the pips before 19 write their error, without ERROR:."""
    lines = output.splitlines()
    for line in lines:
        if line.startswith("ERROR: "):
            return line[len("ERROR: "):].strip()
    for line in lines:
        if line.lstrip().startswith("ERROR: "):
            return line.lstrip()[len("ERROR: "):].strip()
    for line in lines:
        if line.startswith("\u00d7 "):
            return line[2:].strip()
    for line in reversed(lines):
        if line.strip() and not line[0].isspace() and not line.startswith(NOT_ERRORS):
            return line.strip()
    return ""


def shortened(text):
    """A long line with its middle left out: a command that pip names ends with its status."""
    if len(text) <= SHOWN_ERROR:
        return text
    half = SHOWN_ERROR // 2
    return text[:half].rstrip() + " \u2026 " + text[-half:].lstrip()


def has_room(data, needed):
    stat = os.statvfs(data)
    return stat.f_bavail * stat.f_frsize >= needed


def is_the_applications(path, pip_source):
    """Whether `path`, as pip named it from the folder that it ran in, is in the application's
    folder or a folder of wheels that the settings name, rather than in the user's home."""
    real = os.path.realpath(path)
    return any(real.startswith(os.path.join(os.path.realpath(folder), ""))
               for folder in [os.getcwd()] + settings_wheel_folders(pip_source))


def is_in_folders(project, pip_source):
    """Whether the settings' folders of wheels hold any of `project`'s, for any system."""
    wanted = normalized(project)
    return any(normalized(name.split("-")[0]) == wanted
               for folder in settings_wheel_folders(pip_source) for name in os.listdir(folder))


def machine():
    """The kind of machine that pip installs for: a 32-bit system on a 64-bit kernel is its
    32-bit kind, as Raspberry Pi OS's on a Raspberry Pi 4."""
    import struct
    name = os.uname().machine
    if struct.calcsize("P") == 4:
        name = {"aarch64": "armv7l", "x86_64": "i686"}.get(name, name)
    return name
