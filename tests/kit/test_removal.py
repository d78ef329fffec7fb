"""Removing the environments that no start uses, on environments made by hand as a make leaves
them, with processes of the test's own that run from them."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest
from unittest import mock

import support
import removal
from support import made_environment


def interpreter_file(root, name):
    """A program that stands for an interpreter: removal asks only whether it is there."""
    path = os.path.join(root, name, "bin", "python3")
    support.write(path, "")
    return path


# What a process that runs from an environment does last: it tells that it is ready, and holds on
# until its input closes.
HOLD = "print('held', flush=True)\nsys.stdin.read()\n"


def listing(data):
    """What `data` holds: each name, with where it points if it is a link."""
    return {name: os.readlink(os.path.join(data, name))
            if os.path.islink(os.path.join(data, name)) else None for name in os.listdir(data)}


def end(holder):
    """Ends the lock's holder: it lets go once its input closes."""
    holder.stdin.close()
    holder.stdout.close()
    try:
        return holder.wait(timeout=30)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait()
        raise


class RemoveUnused(unittest.TestCase):
    def setUp(self):
        root = support.temporary_folder(self)
        self.data = os.path.join(root, "data")
        first = interpreter_file(root, "first")
        second = interpreter_file(root, "second")
        gone = os.path.join(root, "gone", "bin", "python3")
        machine = os.uname().machine

        def name(rest):
            return "python3.9-{}-{}".format(machine, rest)
        # Each interpreter's current environment; one of an interpreter since removed.
        made_environment(self.data, name("aaaa.1"), first, link=name("aaaa"))
        made_environment(self.data, name("bbbb.1"), second, link=name("bbbb"))
        made_environment(self.data, name("cccc.1"), gone, link=name("cccc"))
        # One that a newer one replaced; one that a start left half made; one that a start
        # killed while switching left complete but not switched in.
        self.replaced = made_environment(self.data, name("aaaa.0"), first)
        os.makedirs(os.path.join(self.data, name("aaaa.2"), "bin"))
        made_environment(self.data, name("aaaa.3"), first, link=".switching-4242")
        # Another kind of machine's, whose interpreter this one lacks, in use or not there.
        made_environment(self.data, "python3.9-other-dddd.1", gone, link="python3.9-other-dddd")
        made_environment(self.data, "python3.9-other-dddd.0", gone)
        # The kit's standalone pip, and what a removal cut short left.
        os.makedirs(os.path.join(self.data, "pip", "pip-23.0.1-py3-none-any", "pip"))
        os.makedirs(os.path.join(self.data, ".removing-" + name("eeee.1"), "bin"))
        support.write(os.path.join(self.data, "install.lock"), "")
        self.survivors = {
            name("aaaa"): name("aaaa.1"), name("aaaa.1"): None,
            name("bbbb"): name("bbbb.1"), name("bbbb.1"): None,
            "python3.9-other-dddd": "python3.9-other-dddd.1", "python3.9-other-dddd.1": None,
            "python3.9-other-dddd.0": None, "pip": None, "install.lock": None}

    def test_only_what_no_start_uses_goes(self):
        removal.remove_unused(self.data)
        self.assertEqual(listing(self.data), self.survivors)
        # An interpreter's environment stays as long as the interpreter: a second look, as
        # the other interpreter's next start takes it, removes nothing more.
        removal.remove_unused(self.data)
        self.assertEqual(listing(self.data), self.survivors)

    # Whatever runs from the replaced environment, as a process of its own: a start that holds
    # its lock, as setup.sh does while its application runs; a compile, which holds its own; a
    # program that the application forked, whose command line names a file in it as the
    # application's does; one that the application started, which inherited the variable that
    # names the environment.
    LOCKING = ("import fcntl, os, sys\n"
               "lock = os.open(os.path.join(sys.argv[1], {!r}), os.O_RDWR | os.O_CREAT)\n"
               "fcntl.flock(lock, fcntl.{})\n")
    USERS = [
        ("a start", LOCKING.format("kit-in-use.lock", "LOCK_SH") + HOLD, "{}"),
        ("a compile", LOCKING.format("kit-compiling.lock", "LOCK_EX") + HOLD, "{}"),
        ("a forked program", "import sys\n" + HOLD, "{}/bin/python"),
        ("a started program", "import os, sys\n"
         "os.environ['LAUNCHER_KIT_ENVIRONMENT'] = sys.argv[1]\n"
         "os.execv(sys.executable, [sys.executable, '-c', {!r}])\n".format("import sys\n" + HOLD),
         "{}"),
    ]

    # And one that set its title, as setproctitle does, whose command line and environment
    # block show nothing, but that maps a library of the environment, as setproctitle's own, or
    # holds a file of it open.
    TITLED = "import ctypes, os, sys\nctypes.CDLL({}).set_title(b'helper')\n"
    USERS += [
        ("a program with a title that maps a library of it",
         TITLED.format("os.path.join(sys.argv[1], 'hiding.so')") + HOLD, "{}"),
        ("a program with a title that holds a file of it open",
         "import os, sys\nrecord = open(os.path.join(sys.argv[1], 'kit-record.json'))\n" +
         TITLED.format("sys.argv[2]") + HOLD, "{}"),
    ]

    def test_nothing_goes_that_a_process_runs_from(self):
        library = support.hiding_library(self, support.temporary_folder(self))
        for user, code, argument in self.USERS:
            with self.subTest(user=user):
                self.setUp()
                shutil.copy(library, self.replaced)
                holder = subprocess.Popen(
                    [sys.executable, "-c", code, argument.format(self.replaced), library],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
                self.addCleanup(end, holder)
                self.assertEqual(holder.stdout.readline(), "held\n")
                removal.remove_unused(self.data)
                survivors = dict(self.survivors)
                survivors[os.path.basename(self.replaced)] = None
                self.assertEqual(listing(self.data), survivors)

                self.assertEqual(end(holder), 0)
                removal.remove_unused(self.data)
                self.assertEqual(listing(self.data), self.survivors)


class OtherMachines(unittest.TestCase):
    """A home on NFS used from two machines: each start records its machine beside the
    environment, and another machine removes it only once that machine has not started from it
    for a week, as it cannot see that machine's processes."""

    LATELY, LONG_AGO = 60, 8 * 24 * 3600
    HERE, THERE = b"a" * 32, b"b" * 32
    CASES = [
        # Whose Python made the environment, and which machines started from it, how long ago;
        # whether it is kept.
        ("another machine's Python", "gone", [(THERE, LATELY)], True),
        ("another machine's Python, long ago", "gone", [(THERE, LONG_AGO)], False),
        ("one that an update here replaced", "here", [(HERE, LONG_AGO), (THERE, LATELY)], True),
        ("one that an update replaced, long ago", "here", [(THERE, LONG_AGO)], False),
        ("this machine's alone", "here", [(HERE, LATELY)], False),
    ]

    def test_kept_while_another_machine_may_use_it(self):
        root = support.temporary_folder(self)
        machine_id = os.path.join(root, "machine-id")
        support.write(machine_id, self.HERE.decode() + "\n")
        programs = {"here": interpreter_file(root, "here"),
                    "gone": os.path.join(root, "gone", "bin", "python3")}
        machine = os.uname().machine
        for case, made_by, started, kept in self.CASES:
            with self.subTest(case):
                data = os.path.join(root, case)
                made_environment(data, "python3.9-{}-aaaa.1".format(machine), programs["here"],
                                 link="python3.9-{}-aaaa".format(machine))
                # The one in use there, or the one that the update replaced.
                link = "python3.9-{}-bbbb".format(machine) if made_by == "gone" else None
                made_environment(data, "python3.9-{}-bbbb.0".format(machine), programs[made_by],
                                 link=link, started=started)
                with mock.patch.dict(os.environ, LAUNCHER_KIT_MACHINE_ID=machine_id):
                    removal.remove_unused(data)
                left = listing(data)
                self.assertEqual("python3.9-{}-bbbb.0".format(machine) in left, kept, left)
                self.assertEqual(link in left, kept and link is not None, left)
                # The records go with their environment.
                self.assertEqual(any(".started-on-" in name for name in left), kept, left)


# A user of the machine's own, not root, who sees only the processes that /proc shows them: as
# the tests run as root, a uid that no account has, started through setpriv.
def unused_uid():
    uid = 100000 + os.getpid() % 100000 * 10
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


# The Python that that user runs: one in root's home is not theirs to run.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# As that user, with the user's own processes in a pid namespace of their own, and /proc mounted
# there as MOUNT says: a helper started and seen to be ready, a removal, what it left.
LOOK = """
import json, os, subprocess, sys
sys.path.insert(0, {start!r})
import removal
data, helper = sys.argv[1], json.loads(sys.argv[2])
if helper:
    held = subprocess.Popen(helper, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(
        os.environ, LAUNCHER_KIT_ENVIRONMENT=os.environ["HELPERS_ENVIRONMENT"]))
    assert held.stdout.readline() == b"held\\n"
removal.remove_unused(data)
print(json.dumps(sorted(os.listdir(data))))
"""
# A helper that the application started, which has its variable: one that set its title, and
# one that is not dumpable, as ssh-agent, which shows its command line alone.
TITLE_SET = "import ctypes, sys\nctypes.CDLL(sys.argv[1]).set_title(b'helper')\n" + HOLD
UNDUMPABLE = "import ctypes, sys\nctypes.CDLL(sys.argv[1]).undumpable()\n" + HOLD


class UnseenProcesses(unittest.TestCase):
    """Where a process of the user's cannot be seen into, or /proc shows none, an environment
    that a start used lately is kept for the while that a process of it may run unseen."""

    # A minute ago, or past the week for which such an environment is kept.
    LATELY, LONG_AGO = 60, 8 * 24 * 3600
    PLAIN, HIDING_PIDS, NO_PROC = "-t proc proc", "-t proc -o hidepid=2 proc", "-t tmpfs none"
    CASES = [
        # What /proc is; the helper, from the environment's Python or another; when a start last
        # used the environment, and whether it was made after the helper started; whether it is
        # kept.
        ("nothing unseen", PLAIN, None, False, LATELY, False, False),
        ("a title set", PLAIN, TITLE_SET, False, LATELY, False, True),
        ("a title set, long ago", PLAIN, TITLE_SET, False, LONG_AGO, False, False),
        ("not dumpable", PLAIN, UNDUMPABLE, False, LATELY, False, True),
        ("not dumpable, and older", PLAIN, UNDUMPABLE, False, LATELY, True, False),
        ("hidden by hidepid", HIDING_PIDS, UNDUMPABLE, True, LATELY, False, True),
        ("hidden by hidepid, long ago", HIDING_PIDS, UNDUMPABLE, True, LONG_AGO, False, False),
        ("no /proc", NO_PROC, None, False, LATELY, False, True),
        ("no /proc, long ago", NO_PROC, None, False, LONG_AGO, False, False),
    ]

    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("only root may mount a /proc of its own")
        self.root = support.temporary_folder(self)
        os.chmod(self.root, 0o755)
        self.library = support.hiding_library(self, self.root)
        self.machine_id = os.path.join(self.root, "machine-id")
        support.write(self.machine_id, "1" * 32 + "\n")
        self.uid = unused_uid()

    def test_kept_while_a_process_may_use_it_unseen(self):
        machine = os.uname().machine
        for case, mount, helper, from_env, age, made_after, kept in self.CASES:
            with self.subTest(case):
                data = os.path.join(self.root, case)
                name = "python3.9-{}-aaaa.0".format(machine)
                made_environment(data, "python3.9-{}-aaaa.1".format(machine), PYTHON,
                                 link="python3.9-{}-aaaa".format(machine))
                replaced = made_environment(data, name, PYTHON, started=[(b"1" * 32, age)])
                if made_after:
                    # An hour after, further than two clocks may differ.
                    at = time.time() + 3600
                    os.utime(os.path.join(replaced, "kit-stamp.txt"), (at, at))
                os.symlink(PYTHON, os.path.join(replaced, "bin", "python"))
                subprocess.run(["chown", "-R", "{0}:{0}".format(self.uid), data], check=True)
                command = [os.path.join(replaced, "bin", "python") if from_env else PYTHON,
                           "-c", helper, self.library] if helper else []
                self.assertEqual(name in self.looked(data, mount, command, replaced), kept)

    def looked(self, data, mount, helper, env):
        """What the removal as that user left in `data`."""
        look = subprocess.Popen(
            # /proc made private first: a chroot's /, which is no mount point, cannot be.
            ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation",
             "unchanged", "sh", "-c",
             'mount --make-private /proc && mount $1 /proc && shift && exec "$@"', "sh", mount,
             "setpriv", "--reuid", str(self.uid), "--regid", str(self.uid), "--clear-groups",
             PYTHON, "-I", "-c", LOOK.format(start=support.START), data, json.dumps(helper)],
            # Named apart: the command line of the removal's own process names no environment.
            env={"PATH": "/usr/bin:/bin", "LAUNCHER_KIT_MACHINE_ID": self.machine_id,
                 "HELPERS_ENVIRONMENT": env},
            stdout=subprocess.PIPE, start_new_session=True)
        try:
            printed = look.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            os.killpg(look.pid, 9)
            look.communicate()
            raise
        self.assertEqual(look.returncode, 0)
        return json.loads(printed.decode())


if __name__ == "__main__":
    unittest.main()
