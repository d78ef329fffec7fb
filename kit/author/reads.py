"""Who may read what a start reads, and run the launcher: one fault for each file or folder that
some other user may not read, run or enter, with its fix, judged by its permissions as
readable.py reads them; a warning for a licence that they may not read."""

import fnmatch
import os

import readable
from application import local_application
from findings import shown_path
from inputs import BUILT_BY, is_input
from wording import few, quoted


class Reads:
    """What users' starts read or run, by real path, each with what they need of it
    (readable.READ, with readable.SEARCH or readable.EXECUTE) and when: "start" where every
    start needs it, "install" where a first start, or one after an update, does."""

    def __init__(self):
        self.needs = {}

    def add(self, path, needed, when):
        path = os.path.realpath(path)
        held, was = self.needs.get(path, (0, when))
        self.needs[path] = (held | needed, "start" if "start" in (when, was) else when)

    def add_tree(self, path, when):
        """A folder and what a build, or a start, reads in it."""
        self.add(path, readable.READ | readable.SEARCH, when)
        for top, folders, files in os.walk(path):
            beside = top == path or any(name in files for name in BUILT_BY)
            folders[:] = [name for name in folders if is_input(name, beside)]
            for name in folders:
                self.add(os.path.join(top, name), readable.READ | readable.SEARCH, when)
            for name in files:
                if is_input(name, beside):
                    self.add(os.path.join(top, name), readable.READ, when)


def launchers():
    """The launcher's files beside run.sh, by name: the script that picks the binary and the
    binaries, or the one binary; none where the launcher came in a package, which keeps it
    elsewhere."""
    return sorted(name for name in os.listdir(".") if (
        name == "launcher" or name.startswith("launcher-")) and os.path.isfile(name))


def what_starts_read(settings, inputs):
    reads = Reads()
    reads.add(".", readable.READ | readable.SEARCH, "start")
    reads.add("run.sh", readable.READ, "start")
    for name in launchers():
        # sh reads the script; the kit reads the binary, to know the launcher that it ends.
        reads.add(name, readable.READ | readable.EXECUTE, "start")
    reads.add_tree("kit", "start")
    for source in inputs.sources:
        path = source.path
        if source.kind == "url" or not os.path.exists(path):
            continue
        if source.kind == "links":
            # pip reads the folder's list, and any file in it may be the one it picks.
            reads.add(path, readable.READ | readable.SEARCH, "install")
            for name in os.listdir(path):
                if os.path.isfile(os.path.join(path, name)):
                    reads.add(os.path.join(path, name), readable.READ, "install")
        elif os.path.isdir(path):
            reads.add_tree(path, "install")
        else:
            # Every start reads the requirements, to see whether they changed.
            reads.add(path, readable.READ,
                      "start" if source.kind == "requirements" else "install")
    for path in local_application(settings):
        if os.path.isdir(path):
            reads.add_tree(path, "start")
        else:
            reads.add(path, readable.READ, "start")
    for path in list(reads.needs):
        for parent in readable.parents(path):
            reads.add(parent, readable.SEARCH, "start")
    return reads


def check_readable(findings, folder, reads):
    """One line for each path that some other user may not read or enter; one for the files of
    a folder that are denied alike, where there are more than two."""
    denials = []
    for path in sorted(reads.needs):
        needed, when = reads.needs[path]
        try:
            denial = readable.denied(path, needed)
        except OSError:
            continue
        if denial:
            key = (os.path.dirname(path), when, frozenset(denial.classes), denial.by_acl)
            denials.append((path, needed, when, denial, key))
    alike = {}
    for path, needed, _, _, key in denials:
        if needed == readable.READ:
            alike.setdefault(key, []).append(path)
    for path, needed, when, denial, key in denials:
        if needed != readable.READ or len(alike[key]) <= 2:
            findings.fault(denied_path(folder, path, needed, when, denial))
        elif alike[key][0] == path:
            findings.fault(denied_files(folder, key[0], alike[key], when, denial))


def who(denial, done, doing, owner="its owner"):
    if denial.by_acl:
        return "has an ACL that keeps some users from {} it".format(doing)
    if denial.classes == {"group", "others"}:
        return "can be {} only by {}".format(done, owner)
    if denial.classes == {"others"}:
        return "can be {} only by {} and {} group".format(done, owner, owner.split()[0])
    return "cannot be {} by the users of {} group, though others may".format(
        done, owner.split()[0])


def consequence(when, denial):
    if denial.by_acl:
        return ("so the application cannot start for them" if when == "start" else
                "so their first start fails")
    return ("so the application cannot start for any other user" if when == "start" else
            "so every other user's first start fails")


def denied_path(folder, path, needed, when, denial):
    shown = shown_path(path, folder)
    if needed == readable.SEARCH:
        text = "{}, a folder on the way to the application, {}, so no other user can start " \
               "it.".format(shown, who(denial, "entered", "entering"))
        mode, act = "a+x", "let every user enter it"
    elif os.path.isdir(path):
        text = "{} {}, {}.".format(shown, who(denial, "listed and entered", "listing and entering"),
                                   consequence(when, denial))
        mode, act = "a+rx", "make it readable"
    elif needed & readable.EXECUTE:
        text = denied_launcher(shown, path, denial)
        mode, act = "a+rx", "make it readable and executable"
    else:
        text = "{} {}, {}.".format(shown, who(denial, "read", "reading"),
                                   consequence(when, denial))
        mode, act = "a+r", "make it readable"
    return with_fix(text, path, mode, act, denial)


def denied_launcher(shown, path, denial):
    """A file of the launcher's that some user may not run, or not read: a binary is run on its
    own machine alone, the one that its name ends with."""
    machine = os.path.basename(path).partition("-")[2]
    on = " on " + machine if machine else ""
    if not os.stat(path).st_mode & 0o111:
        return "{} cannot be run by any user, so the application cannot start{}.".format(shown, on)
    if machine and not readable.denied(path, readable.EXECUTE):
        return ("{} {}, though others may run it: the kit reads it to know the launcher, which "
                "it ends after the application, so for {}{} the launcher never ends.").format(
                    shown, who(denial, "read", "reading"),
                    "them" if denial.by_acl else "any other user", on)
    return "{} {}, {}{}.".format(shown, who(denial, "read and run", "reading and running"),
                                 consequence("start", denial), on)


def with_fix(text, path, mode, act, denial):
    if denial.by_acl:
        return "{} Remove the ACL and {}: setfacl -b {} && chmod {} {}".format(
            text, act, quoted(path), mode, quoted(path))
    return "{} {}: chmod {} {}".format(text, act[0].upper() + act[1:], mode, quoted(path))


# The names under which an author ships the terms of what the folder holds, the launcher's
# LICENSE among them.
LICENCES = ("LICENSE*", "LICENCE*", "COPYING*")


def check_licences(findings, folder):
    """A warning for each licence beside run.sh that some other user may not read: no start
    reads it, but each user may."""
    for name in sorted(os.listdir(".")):
        if not any(fnmatch.fnmatchcase(name, pattern) for pattern in LICENCES) or \
                not os.path.isfile(name):
            continue
        path = os.path.realpath(name)
        denial = readable.denied(path, readable.READ)
        if denial:
            text = "{} {}: other users cannot read the terms that it gives, though the " \
                   "application starts for them.".format(shown_path(path, folder),
                                                         who(denial, "read", "reading"))
            findings.warn(with_fix(text, path, "a+r", "make it readable", denial))


def denied_files(folder, parent, paths, when, denial):
    names = few(os.path.basename(path) for path in paths)
    text = "{} files in {} {}: {}; {}.".format(
        len(paths), shown_path(parent, folder) + "/" if parent != folder else folder,
        who(denial, "read", "reading", "their owner").replace("has an ACL", "have ACLs"),
        names, consequence(when, denial))
    if denial.by_acl:
        return "{} Remove their ACLs and make them readable: setfacl -R -b {} && chmod -R a+rX " \
               "{}".format(text, quoted(parent), quoted(parent))
    return "{} Make them readable: chmod -R a+rX {}".format(text, quoted(parent))
