"""The compile after the hand-over: where and at what priority it runs, and how an update ends
it, by the pid and start time that its start recorded, never by its name."""

import os
import sys
import unittest
import warnings

import support
import compiling


class HeldCompiles(unittest.TestCase):
    """Compiles of environments whose Python starts only once the test lets it go."""

    def setUp(self):
        self.root = support.temporary_folder(self)
        self.log = os.path.join(self.root, "install.log")

    def held(self, name):
        """An environment of one module, whose compile the start started, held: its folder, the
        file that lets it go, and its process."""
        env = os.path.join(self.root, name)
        go = os.path.join(self.root, name + ".go")
        support.write(os.path.join(env, "lib", "python{}.{}".format(*sys.version_info[:2]),
                                   "site-packages", "tiny.py"), "VALUE = 1\n")
        support.held_python(os.path.join(env, "bin", "python"), go)
        with warnings.catch_warnings():
            # A start leaves its compile running, unwaited for.
            warnings.simplefilter("ignore", ResourceWarning)
            self.assertEqual(compiling.start_compiling(env, self.log, []), [])
        found = support.children_running_from(env)
        self.assertEqual(len(found), 1, found)
        self.addCleanup(self.let_go, go, found[0])
        return env, go, found[0]

    def let_go(self, go, pid):
        support.write(go, "")
        support.wait_until(lambda: support.has_ended(pid))

    def test_in_the_root_folder_below_the_application_in_the_starts_group(self):
        env, go, pid = self.held("env")
        # Its working folder would keep a mount of the application's busy.
        self.assertEqual(os.readlink("/proc/{}/cwd".format(pid)), "/")
        # Nice counts only within a scheduling group: the start's, the application's, as
        # autogroup gives a session of its own a group of its own.
        with open("/proc/{}/stat".format(pid), "rb") as file:
            nice = int(file.read().rsplit(b")", 1)[1].split()[16])
        self.assertEqual(nice, min(os.nice(0) + 10, 19))
        if os.path.exists("/proc/self/autogroup"):
            with open("/proc/self/autogroup") as own, \
                    open("/proc/{}/autogroup".format(pid)) as its:
                self.assertEqual(its.read(), own.read())
        self.let_go(go, pid)
        self.assertTrue(os.path.exists(os.path.join(env, "kit-compiled")))

    def test_an_update_ends_the_compile_that_its_start_recorded(self):
        # A compile of another environment, by the same program, which no update ends.
        other = self.held("other")

        def start_time_off(words):
            return words[:2] + [str(int(words[2]) + 1)]
        cases = [
            ("the record as the start wrote it", lambda words: words, True),
            ("a start time not the process's: its pid taken since", start_time_off, False),
            ("another machine's or boot's", lambda words: ["another"] + words[1:], False),
        ]
        for what, recorded, ended in cases:
            with self.subTest(what):
                env, go, pid = self.held(what.replace(" ", "-").replace(":", ""))
                lock = os.path.join(env, "kit-compiling.lock")
                with open(lock) as file:
                    words = file.read().split()
                support.write(lock, " ".join(recorded(words)) + "\n")
                compiling.end_compile(env)
                support.write(go, "")
                support.wait_until(lambda: support.has_ended(pid))
                # Its lock went with it and its workers.
                with open(lock) as file:
                    self.assertTrue(support.is_free(file))
                self.assertEqual(os.path.exists(os.path.join(env, "kit-compiled")), not ended)
        self.let_go(*other[1:])
        self.assertTrue(os.path.exists(os.path.join(other[0], "kit-compiled")))


if __name__ == "__main__":
    unittest.main()
