"""Whether every user but a file's owner may read it, or enter a folder, as the kernel judges:
by the mode's bits for the file's group and for others, and by its POSIX ACL where it has one.
The check runs as the author, or as root, who may read anything: so it reads the permissions,
and never asks the system whether it may itself. For kit/check."""

import errno
import os
import struct

READ, SEARCH = 4, 1
# A file's bit to run it, which is a folder's to enter it.
EXECUTE = SEARCH
# The ACL as Linux keeps it in this attribute: a version, then entries of a tag, the
# permissions and the id of a named user or group.
ACL_ATTRIBUTE = "system.posix_acl_access"
ACL_VERSION = 2
USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def acl_entries(path):
    """The ACL's entries as (tag, permissions, id), or None where the file has none beyond its
    mode, or its file system keeps none."""
    try:
        data = os.getxattr(path, ACL_ATTRIBUTE)
    except (OSError, AttributeError) as error:
        if isinstance(error, OSError) and error.errno not in (
                errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOENT, errno.EACCES):
            raise
        return None
    if len(data) < 4 or struct.unpack_from("<I", data)[0] != ACL_VERSION:
        return None
    return [struct.unpack_from("<HHI", data, offset) for offset in range(4, len(data) - 7, 8)]


class Denied:
    """Who may not do what a start needs: the classes that lack it, "group", "others", or
    "named" users and groups of the ACL; `by_acl` where the ACL's own entries deny it, which a
    chmod does not mend."""

    def __init__(self, classes, by_acl):
        self.classes = classes
        self.by_acl = by_acl


def denied(path, needed):
    """Who, of the users other than the owner, lacks the permissions `needed` (READ, SEARCH or
    EXECUTE, or READ with either) on `path`, followed where it is a link; None where each of them
    has them. A user in the file's group, or in a group that the ACL names, gets that group's
    permissions and not the others': so the group's, each named user's and each named group's
    count as well."""
    info = os.stat(path)
    entries = acl_entries(path)
    if entries:
        mask = [perm for tag, perm, _ in entries if tag == MASK]
        mask = mask[0] if mask else 7
        lacking = set()
        by_acl = False
        for tag, perm, _ in entries:
            if tag in (USER_OBJ, MASK):
                continue
            allowed = perm if tag == OTHER else perm & mask
            if allowed & needed != needed:
                lacking.add({OTHER: "others", GROUP_OBJ: "group"}.get(tag, "named"))
                # A named entry, or the mask where the group itself would have it.
                by_acl = by_acl or tag in (USER, GROUP) or perm & needed == needed
        return Denied(lacking, by_acl) if lacking else None
    lacking = [name for name, shift in (("group", 3), ("others", 0))
               if (info.st_mode >> shift) & needed != needed]
    return Denied(set(lacking), False) if lacking else None


def parents(path):
    """The folders on the way to `path`, by its real path, from / on."""
    folder = os.path.dirname(os.path.realpath(path))
    found = []
    while True:
        found.append(folder)
        if folder == os.path.dirname(folder):
            return found[::-1]
        folder = os.path.dirname(folder)
