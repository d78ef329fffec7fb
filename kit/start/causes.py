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
    rb"ConnectTimeoutError|ProxyError|Could not fetch URL")
DISK_FULL = re.compile(rb"No space left on device|Disk quota exceeded")
DENIED = re.compile(rb"\[Errno 13\] Permission denied: '(.+?)'$", re.M)
UNMET = re.compile(rb"Could not find a version that satisfies the requirement ([\w.-]+).*?"
                   rb"\(from versions: ?([^)]*)\)")
FIRST_ERROR = re.compile(rb"^ERROR: (.*)$", re.M)


def install_failed(step, log_path, data, pip_source=()):
    """What to tell the user when `step` has failed."""
    with open(log_path, "rb") as file:
        logged = file.read()
    if DISK_FULL.search(logged) or not has_room(data, 1024 * 1024):
        return messages.no_room(data)
    if NETWORK_ERRORS.search(logged):
        return messages.no_network()
    denied = DENIED.search(logged)
    if denied and is_the_applications(os.fsdecode(denied.group(1)), pip_source):
        return messages.unreadable(os.path.realpath(os.fsdecode(denied.group(1))))
    unmet = UNMET.search(logged)
    # An index that lists no version at all may lack the project, or want a login.
    if unmet and (is_in_folders(unmet.group(1).decode(), pip_source) if
                  "--no-index" in pip_source else unmet.group(2) not in (b"", b"none")):
        return messages.no_fitting_version(unmet.group(1).decode(),
                                           "{}.{}".format(*sys.version_info), machine(), log_path)
    first = FIRST_ERROR.search(logged)
    detail = first.group(1).decode(errors="replace").rstrip(" .:;,") if first else ""
    return messages.step_failed(step, detail, log_path)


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
