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


# A launcher that stands in for the real one: it starts the script `sys.argv[1]` with two pipes,
# the output one of the launcher's size where `sys.argv[2]` says so, reads them to their end,
# reaps the script, and then waits to be ended, as the launcher never ends by itself.
STAND_IN = """
import fcntl, os, signal, subprocess, sys, time
signal.signal(signal.SIGTERM, lambda *_: (print("ended", flush=True), os._exit(0)))
(out, out_end), (err, err_end) = os.pipe(), os.pipe()
if sys.argv[2] == "launcher's":
    fcntl.fcntl(out_end, 1031, 1 << 20)
script = subprocess.Popen(["bash", "-c", sys.argv[1]], stdin=subprocess.DEVNULL,
                          stdout=out_end, stderr=err_end)
os.close(out_end)
os.close(err_end)
for pipe in (out, err):
    while os.read(pipe, 65536):
        pass
script.wait()
time.sleep(5)
print("left", flush=True)
"""
# The script's end, as setup.sh's way out takes it.
SCRIPT = ('. "$KIT/start/ending.sh"; exec {launcher_out}>&1 {launcher_err}>&2; '
          'app_folder=$KIT/..; parent_started=""; end_launcher; echo "the script\'s last line"')


class WithoutProc(unittest.TestCase):
    def test_the_launcher_is_ended_without_proc(self):
        """Where no /proc is mounted, the launcher is known by its pipes, and ended once it has
        reaped the script; a parent whose pipes are not the launcher's is left alone."""
        if os.getuid() != 0:
            self.skipTest("only root may hide /proc")
        for pipes, outcome in (("launcher's", "ended"), ("a shell's", "left")):
            with self.subTest(pipes):
                parent = subprocess.Popen(
                    ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation",
                     "unchanged", "sh", "-c",
                     'mount --make-private /proc && mount -t tmpfs none /proc && exec "$@"', "sh",
                     sys.executable, "-I", "-c", STAND_IN, SCRIPT, pipes],
                    env={"PATH": "/usr/bin:/bin", "KIT": support.KIT},
                    stdout=subprocess.PIPE, universal_newlines=True, start_new_session=True)
                try:
                    printed = parent.communicate(timeout=60)[0]
                except subprocess.TimeoutExpired:
                    os.killpg(parent.pid, 9)
                    parent.communicate()
                    raise
                self.assertEqual(printed, outcome + "\n")


if __name__ == "__main__":
    unittest.main()
