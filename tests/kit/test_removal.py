"""Removing the environments that no start uses, on environments made by hand as a make leaves
them, with processes of the test's own that run from them."""

import os
import subprocess
import sys
import unittest

import support
import removal
from support import made_environment


def interpreter_file(root, name):
    """A program that stands for an interpreter: removal asks only whether it is there."""
    path = os.path.join(root, name, "bin", "python3")
    support.write(path, "")
    return path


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
    HOLD = "print('held', flush=True)\nsys.stdin.read()\n"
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

    def test_nothing_goes_that_a_process_runs_from(self):
        for user, code, argument in self.USERS:
            with self.subTest(user=user):
                self.setUp()
                holder = subprocess.Popen(
                    [sys.executable, "-c", code, argument.format(self.replaced)],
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



if __name__ == "__main__":
    unittest.main()
