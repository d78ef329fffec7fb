"""A whole start, run.sh run by bash as from a terminal, on this system's bash and on RHEL 7's:
a signal that asks it to end is no failure, at whichever step it comes, and a crash is one;
only the kit's own words, and run.sh's, reach the console."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

import support
import shared_pip
from messages import SetupFailed
from test_bash_units import shells

# The application: it says that it runs, with its pid, and waits to be ended.
APPLICATION = ("import os, time; open(\"pid.new\", \"w\").write(str(os.getpid())); "
               "os.rename(\"pid.new\", \"running\"); time.sleep(60)")
RUN_SH = """. "${{0%run.sh}}kit/setup.sh" #
trap 'echo "run.sh ended" >&2' EXIT
app_id=tiny
pip_source=(--index-url {index})
application=(-c '{application}')
set_up_and_start
"""
# A gdbus that keeps the notice that it was asked to send.
GDBUS = "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$NOTICES\"\n"
WAITING = "Waiting for another start of the application to finish setting it up\n"
TIME_LIMIT = 120


class Ending(unittest.TestCase):
    def setUp(self):
        try:
            shared_pip.pip_wheel([])
        except SetupFailed as lacking:
            self.skipTest("{} has no venv module or pip wheel: {}".format(sys.executable, lacking))
        self.root = support.temporary_folder(self)
        self.app = os.path.join(self.root, "app")
        shutil.copytree(support.KIT, os.path.join(self.app, "kit"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        support.wheel(os.path.join(self.app, "wheels"), "tiny", "1.0", {"tiny.py": ""})
        support.write(os.path.join(self.app, "requirements.txt"), "tiny==1.0\n")
        # While the index holds, pip waits for it, and the start with it.
        self.holding, self.asked, released = False, threading.Event(), threading.Event()

        def on_request():
            if self.holding:
                self.asked.set()
                released.wait(TIME_LIMIT)
        index = support.Index(self, os.path.join(self.app, "wheels"), on_request=on_request)
        self.addCleanup(released.set)
        support.write(os.path.join(self.app, "run.sh"),
                      RUN_SH.format(index=index.url, application=APPLICATION))
        support.write(os.path.join(self.root, "bin", "gdbus"), GDBUS)
        os.chmod(os.path.join(self.root, "bin", "gdbus"), 0o755)
        self.notices = os.path.join(self.root, "notices")
        self.running = os.path.join(self.app, "running")
        home = os.path.join(self.root, "home")
        self.log = os.path.join(home, ".local", "state", "launcher-kit", "tiny", "install.log")
        self.data = os.path.join(home, ".local", "share", "launcher-kit", "tiny")
        self.environment = dict(os.environ, HOME=home, NOTICES=self.notices, PATH=os.pathsep.join(
            [os.path.join(self.root, "bin"), os.path.dirname(sys.executable), "/usr/bin", "/bin"]))
        for name in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            self.environment.pop(name, None)
        self.starts = 0

    def begin(self, bash):
        """A start by `bash`, its output in files of its own: its process, and their paths."""
        self.starts += 1
        printed, errors = (os.path.join(self.root, "{}-{}".format(kind, self.starts))
                           for kind in ("printed", "errors"))
        with open(printed, "wb") as out, open(errors, "wb") as err:
            process = subprocess.Popen([bash, "run.sh"], cwd=self.app, env=self.environment,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       start_new_session=True)
        self.addCleanup(support.end_session, process)
        return process, printed, errors

    def test_a_signal_that_asks_to_end_is_no_failure_and_a_crash_is_one(self):
        """Sent to every process of the start, as a logout or a closed terminal sends it, while
        pip installs, while it waits for another start's install, or while the application
        runs: nothing is told, install.log says why the start ended, and what the install half
        made is gone. Sent to the application alone, it tells nothing either, and a crash is
        told in the kit's words."""
        cases = [(step, whom, name) for step, whom in (("installing", "start"),
                                                        ("waiting", "start"),
                                                        ("running", "start"),
                                                        ("running", "application"))
                 for name in ("TERM", "HUP", "INT")] + [("running", "application", "SEGV")]
        if sys.version_info < (3, 8):
            # Its Python ends with status 1 on a Ctrl-C that reached it alone: an error.
            cases.remove(("running", "application", "INT"))
        for bash in shells():
            if os.path.exists(self.data):
                shutil.rmtree(self.data)
            for step, whom, name in cases:
                with self.subTest(bash=bash, step=step, whom=whom, signal=name):
                    self.holding = step != "running"
                    self.ends_as_it_should(bash, step, whom, getattr(signal, "SIG" + name))

    def ends_as_it_should(self, bash, step, whom, number):
        # The log too, which a start that installs nothing leaves as an earlier one wrote it.
        for path in (self.notices, self.running, self.log):
            if os.path.exists(path):
                os.remove(path)
        self.asked.clear()
        process, printed, errors = self.begin(bash)
        if step == "running":
            wait_until(lambda: os.path.exists(self.running), "the application did not start")
        else:
            self.assertTrue(self.asked.wait(TIME_LIMIT), "pip asked no index")
        if step == "waiting":
            installing = process
            process, printed, errors = self.begin(bash)
            wait_until(lambda: read(printed) == WAITING, "the second start did not wait")
        if whom == "start":
            os.killpg(process.pid, number)
        else:
            os.kill(int(read(self.running)), number)
        process.wait(TIME_LIMIT)
        if step == "waiting":
            os.killpg(installing.pid, signal.SIGTERM)
            installing.wait(TIME_LIMIT)

        # Neither bash's words of its child's end nor a traceback: run.sh's own alone.
        self.assertEqual(read(errors), "run.sh ended\n", read(printed))
        told = read(self.notices)
        if number == signal.SIGSEGV:
            self.assertIn("The application stopped with an error.", told)
            app_log = re.search(r"what went wrong is in (/\S+)\.$", read(printed)).group(1)
            self.assertTrue(read(app_log).endswith("The application was ended by SIGSEGV.\n"))
            return
        self.assertEqual(told, "", read(printed))
        log = read(self.log)
        ended = re.findall(r"^This start was ended by (SIG[A-Z]+) at [-0-9]+ [:0-9]+, which is "
                           r"no failure", log, re.M)
        # The start that it waited for, ended too, wrote in the same log.
        wanted = {"start": [signal.Signals(number).name], "application": []}[whom] + \
            ["SIGTERM"] * (step == "waiting")
        self.assertEqual(ended, wanted, log)
        if self.holding:
            self.assertEqual(sorted(os.listdir(self.data)), ["install.lock", "pip"])


def wait_until(condition, failure):
    deadline = time.monotonic() + TIME_LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(failure)
        time.sleep(0.01)


def read(path):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return ""


if __name__ == "__main__":
    unittest.main()
