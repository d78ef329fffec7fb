"""The watcher's wait: it ends once nothing can write to the launcher's pipes any more, or once
the launcher has gone, with a pidfd or, where the kernel has none, by looking."""

import os
import subprocess
import sys
import time
import unittest

import support
import ending

ENDING = os.path.join(support.START, "ending.py")
# The watcher as it runs, or with the kernel's pidfds taken away.
RUNS = [("with a pidfd", ["-I", "-S", ENDING]),
        ("without", ["-I", "-S", "-B", "-c", "import sys; sys.path.insert(0, {!r}); import ending; "
                     "ending.pidfd = lambda pid: None; sys.argv[0] = 'ending.py'; "
                     "sys.exit(ending.main())".format(support.START)])]


def ends_on_3_and_4(first, second):
    first, second = os.dup(first), os.dup(second)
    os.dup2(first, 3)
    os.dup2(second, 4)


class Wait(unittest.TestCase):
    def setUp(self):
        # The launcher: a process whose end the watcher waits for, which holds the read ends.
        self.launcher = subprocess.Popen(["sleep", "60"])
        # Run last first: killed, then reaped.
        self.addCleanup(self.launcher.wait)
        self.addCleanup(self.launcher.kill)

    def watch(self, arguments):
        """The watcher, started on read ends of two pipes; the write ends, which stand for the
        script and what it left."""
        ends = [os.pipe(), os.pipe()]
        watcher = subprocess.Popen(
            [sys.executable] + arguments + [str(self.launcher.pid),
                                            ending.start_time(self.launcher.pid)],
            # As the watcher gets them: on 3 and 4, which the copies are made to be.
            pass_fds=[3, 4], preexec_fn=lambda: ends_on_3_and_4(ends[0][0], ends[1][0]))
        self.addCleanup(watcher.wait)
        self.addCleanup(watcher.kill)
        for read, _ in ends:
            os.close(read)
        return watcher, [write for _, write in ends]

    def test_ends_once_no_one_can_write(self):
        for name, arguments in RUNS:
            with self.subTest(name):
                watcher, writes = self.watch(arguments)
                os.close(writes[0])
                time.sleep(0.2)
                self.assertIsNone(watcher.poll(), "ended while a pipe could still be written")
                os.close(writes[1])
                self.assertEqual(watcher.wait(timeout=10), 0)

    def test_lets_go_of_the_pipes_once_the_launcher_has_gone(self):
        for name, arguments in RUNS:
            with self.subTest(name):
                watcher, writes = self.watch(arguments)
                self.launcher.kill()
                self.launcher.wait()
                self.assertEqual(watcher.wait(timeout=10), 3)
                # No reader is left: a writer is told so.
                with self.assertRaises(BrokenPipeError):
                    os.write(writes[0], b"x")
                for write in writes:
                    os.close(write)
                self.setUp()


if __name__ == "__main__":
    unittest.main()
