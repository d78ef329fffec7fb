"""The kit's bash units, each sourced alone, as a start's steps call their helpers: on this
system's bash, and on RHEL 7's bash 4.2 where the machine has it."""

import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import support
from settings import Settings

# RHEL 7's bash, in the folder beside the repository where this project's machines keep it, or in
# the one that BASH_42_DIR names.
BASH_42_DIR = os.environ.get("BASH_42_DIR") or os.path.join(support.REPOSITORY, os.pardir,
                                                            "shared", "tools", "bash-4.2")
UNITS = ("start/messages.sh", "start/telling.sh", "start/ending.sh", "start/settings.sh",
         "start/steps.sh")


def shells():
    """This system's bash, and RHEL 7's where its folder is there: a run on it that cannot be
    taken fails."""
    found = [shutil.which("bash")]
    if os.path.isdir(BASH_42_DIR):
        found.append(os.path.join(BASH_42_DIR, "bash"))
    return found


def run(bash, code, *arguments, **environment):
    """`code` run by `bash` after it sourced every unit; its status and what it printed."""
    status, printed, errors = run_raw(bash, code, *arguments, **environment)
    return status, printed.decode("utf-8", "surrogateescape"), errors


def run_raw(bash, code, *arguments, **environment):
    return run_under([], bash, code, *arguments, **environment)


def run_under(wrapper, bash, code, *arguments, **environment):
    sourced = "".join('. "$KIT/{}" || exit 99; '.format(unit) for unit in UNITS)
    done = subprocess.run(wrapper + [bash, "-c", sourced + code, "bash"] + list(arguments),
                          env=dict(os.environ, KIT=support.KIT, **environment),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)
    return done.returncode, done.stdout, done.stderr


# Where no /proc is mounted, in a mount namespace of its own: /proc made private there first,
# as a chroot's /, which is no mount point, cannot be.
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
                'mount --make-private /proc && mount -t tmpfs none /proc && exec "$@"', "sh"]


# As the steps run: in strict mode, telling the failure on the way out.
TOLD_ON_FAILURE = 'set -euo pipefail; trap \'[ $? -eq 0 ] || printf %s "$failure"\' EXIT; '


class Units(unittest.TestCase):
    def test_each_bash_is_the_one_it_stands_for(self):
        """A folder of bash 4.2 whose program is missing or is another bash would have every
        case below run on this system's bash alone."""
        for bash, version in zip(shells(), ["", "4.2"]):
            with self.subTest(bash=bash):
                status, printed, _ = run(bash, 'printf %s "${BASH_VERSINFO[0]}.${BASH_VERSINFO[1]}"')
                self.assertEqual(status, 0)
                if version:
                    self.assertEqual(printed, version)

    def test_sourced_alone_they_do_nothing(self):
        for bash in shells():
            with self.subTest(bash=bash):
                status, printed, errors = run(bash, "trap -p; printf done")
                self.assertEqual((status, printed, errors), (0, "done", b""))

    def test_gvariant_string(self):
        cases = [("Tally", "'Tally'"), ("it's", r"'it\'s'"), ("a\\b", r"'a\\b'"),
                 ("\\'", r"'\\\''"), ("", "''"), ("Äpp", "'Äpp'")]
        for bash in shells():
            for text, quoted in cases:
                with self.subTest(bash=bash, text=text):
                    status, printed, _ = run(bash, 'gvariant_string "$1"; printf %s "$REPLY"',
                                             text)
                    self.assertEqual((status, printed), (0, quoted))

    def test_a_line_told_holds_no_lone_cr(self):
        """The launcher ends a line at a lone CR, which a setting saved with Windows line ends
        brings into a message: it is shown as \\r, on one line."""
        for bash in shells():
            for text, told in (("hand_over to 'kit\r', where", "hand_over to 'kit\\r', where\n"),
                               ("plain", "plain\n")):
                with self.subTest(bash=bash, text=text):
                    status, printed, _ = run(bash, 'exec {launcher_out}>&1; tell "$1"', text)
                    self.assertEqual((status, printed), (0, told))

    def test_notice_text_as_the_service_reads_it(self):
        """Markup where the service's answer, as gdbus or busctl prints it, lists body-markup,
        not a name that holds it; on bash 5.2, which reads an & in a replacement as what
        matched, and on 4.2."""
        markup = "R&amp;D &lt;x&gt; &amp;&amp; a&gt;b"
        cases = [("(['body', 'body-markup'],)", "'body-markup'", markup),
                 ("(['x-body-markup'],)", "'body-markup'", None), ("", "'body-markup'", None),
                 ('as 2 "body" "body-markup"', ' "body-markup" ', markup),
                 ('as 1 "body-markup-x"', ' "body-markup" ', None)]
        for bash in shells():
            for capabilities, listed, text in cases:
                with self.subTest(bash=bash, capabilities=capabilities):
                    status, printed, _ = run(bash, 'notice_text "$@"; printf %s "$REPLY"',
                                             "R&D <x> && a>b", capabilities, listed)
                    self.assertEqual((status, printed), (0, text or "R&D <x> && a>b"))

    def test_start_time_of_a_program_whose_name_holds_a_parenthesis(self):
        """The name in /proc/PID/stat is the program's own, and may hold ") " and spaces."""
        folder = support.temporary_folder(self)
        for name in ("sleep", "a) b", ") ) (", "x 1 2 3)"):
            program = os.path.join(folder, name)
            shutil.copy(shutil.which("sleep"), program)
            process = subprocess.Popen([program, "30"])
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
            with open("/proc/{}/stat".format(process.pid), "rb") as file:
                wanted = file.read().rsplit(b") ", 1)[1].split()[19].decode()
            for bash in shells():
                with self.subTest(bash=bash, name=name):
                    status, printed, _ = run(bash, 'start_time "$1"; printf %s "$REPLY"',
                                             str(process.pid))
                    self.assertEqual((status, printed), (0, wanted))

    def test_start_time_of_no_process(self):
        for bash in shells():
            with self.subTest(bash=bash):
                self.assertEqual(run(bash, "start_time 999999999")[0], 1)

    def test_base_dir(self):
        """An absolute XDG value is taken, any other ignored for the home's default, which must
        be a full path itself."""
        refused = "Setup cannot find your home folder: HOME is {}. Log in again, or set HOME " \
                  "to your home folder, then start the application again."
        cases = [
            ("/x/data", "/home/u", 0, "/x/data"),
            ("", "/home/u", 0, "/home/u/.local/share"),
            ("relative/data", "/home/u", 0, "/home/u/.local/share"),
            ("", "", 1, refused.format("empty")),
            ("relative/data", "home/u", 1,
             refused.format("'home/u', which is not a full path")),
        ]
        for bash in shells():
            for value, home, status, told in cases:
                with self.subTest(bash=bash, value=value, home=home):
                    code = TOLD_ON_FAILURE + 'base_dir "$1" .local/share; printf %s "$REPLY"'
                    self.assertEqual(run(bash, code, value, HOME=home)[:2], (status, told))


    def test_settings_with_defaults(self):
        """What run.sh leaves out is the kit's default; pip_source=(), the Python Package Index,
        is a setting; the application's identity, and a newer kit's run.sh, are told."""
        shown = (TOLD_ON_FAILURE + '{} settings_with_defaults; printf "%s|" "$app_name" '
                 '"$requirements" "${{#pip_source[@]}}" "$hand_over" "$install_wait_limit"')
        cases = [
            ("app_id=t; application=(-m t);", 0, "t|requirements.txt|3|kit|600|"),
            ("kit_version=1; app_id=t; application=(-m t); app_name=T; requirements=r.txt; "
             "pip_source=(); hand_over=application; install_wait_limit=5;", 0,
             "T|r.txt|0|application|5|"),
            ("application=(-m t);", 1, "run.sh does not set app_id, which the kit cannot do "
             "without. Send it to the application's makers."),
            ("kit_version=2; app_id=t; application=(-m t);", 1,
             "run.sh was written for version 2 of the setup kit, and its kit/ is version 1, "
             "older. Copy the kit that came with that run.sh into kit/. Send this to the "
             "application's makers."),
            ("kit_version=1.5; app_id=t; application=(-m t);", 1,
             "run.sh sets kit_version to '1.5', where it takes a number: the version of the kit "
             "that it was written for. Send it to the application's makers."),
        ]
        for bash in shells():
            for settings, status, told in cases:
                with self.subTest(bash=bash, settings=settings):
                    self.assertEqual(run(bash, "kit_level=1; " + shown.format(settings))[:2],
                                     (status, told))

    def test_the_settings_reach_python_as_run_sh_set_them(self):
        """Each setting's words as they are, a default's among them, whatever they hold."""
        settings = ("kit_level=1; app_id=t; application=(-c 'print(1)' '' $'a\\nb'); "
                    "pip_source=(); requirements=$'caf\\xe9 \\xff.txt'; ")
        for bash in shells():
            with self.subTest(bash=bash):
                status, written, errors = run_raw(
                    bash, TOLD_ON_FAILURE + settings + "settings_with_defaults; write_settings")
                self.assertEqual((status, errors), (0, b""))
                read = Settings(written)
                self.assertEqual(read.words("application"), ["-c", "print(1)", "", "a\nb"])
                self.assertEqual(read.words("pip_source"), [])
                self.assertEqual(os.fsencode(read.word("requirements")), b"caf\xe9 \xff.txt")
                self.assertEqual([read.word(name) for name in ("kit_level", "kit_version",
                                                                "app_name", "hand_over")],
                                 ["1", "1", "t", "kit"])

    def test_settings_that_do_not_end_as_written_are_refused(self):
        for stream in (b"kit_level\0001\0", b"kit_level\0", b"app_id\0002\0t\0",
                       b"app_id\000x\0"):
            with self.subTest(stream=stream):
                with self.assertRaises(ValueError):
                    Settings(stream)

    def test_a_program_that_the_application_leaves_holds_its_lock(self):
        """The application gets its start's lock of its environment, which what it leaves holds
        for as long as it runs, so that no start removes the environment under it: a lock shows
        where /proc hides the program."""
        # An application that leaves a program, with what it inherited, and ends.
        application = ("#!/bin/sh\nsleep 60 </dev/null >/dev/null 2>&1 &\n"
                       'echo $! >"${0%/bin/python}/left.pid"\n')
        code = (TOLD_ON_FAILURE + 'env=$1 state=$1 hand_over=application application=(app); '
                'exec {launcher_out}>&1 {launcher_err}>&2 {run_sh_err}>&2 '
                '{using}<>"$env/kit-in-use.lock"; flock --shared "$using"; start_application')
        for bash in shells():
            with self.subTest(bash=bash):
                env = support.temporary_folder(self)
                support.write(os.path.join(env, "bin", "python"), application)
                os.chmod(os.path.join(env, "bin", "python"), 0o755)
                self.assertEqual(run(bash, code, env)[:2], (0, ""))
                with open(os.path.join(env, "left.pid")) as file:
                    left = int(file.read())
                self.addCleanup(end_left, left)
                lock = os.open(os.path.join(env, "kit-in-use.lock"), os.O_RDWR)
                self.addCleanup(os.close, lock)
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                end_left(left)
                deadline = time.monotonic() + 10
                while not takes(lock) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(takes(lock))

    def test_the_settings_reach_python_without_proc(self):
        """Where no /proc is mounted, as in a chroot, nothing names /dev/fd/N."""
        if os.getuid() != 0:
            self.skipTest("only root may hide /proc")
        app_folder = support.temporary_folder(self)
        # A Python part that tells the settings that it read, as a number of bytes.
        support.write(os.path.join(app_folder, "kit", "start", "prepare.py"),
                      "import os\nos.write(3, b'ready %d' % len(os.read(4, 65536)))\n")
        settings = ('kit_level=1 app_id=t application=(-m t) app_folder=$1 data=$1 log=$1/log; '
                    'settings_with_defaults; ')
        for bash in shells():
            with self.subTest(bash=bash):
                written = run_raw(bash, settings + "write_settings", app_folder)[1]
                status, printed, errors = run_under(
                    WITHOUT_PROC, bash, TOLD_ON_FAILURE + settings +
                    'exec {launcher_out}>&1 {launcher_err}>&2; prepare_environment; '
                    'printf %s "$env"', app_folder)
                self.assertEqual((status, printed, errors), (0, str(len(written)).encode(), b""))

    def test_every_message_that_a_step_names_is_there(self):
        """A name that messages.sh lacks would leave the user with the message before."""
        named = set()
        for path in [os.path.join(support.KIT, "setup.sh")] + glob.glob(
                os.path.join(support.START, "*.sh")):
            with open(path) as file:
                for line in file:
                    if not line.lstrip().startswith("#"):
                        named.update(re.findall(r"\b(?:failing_at|message) ([a-z_]+)", line))
        self.assertIn("own_fault", named)
        for name in sorted(named):
            with self.subTest(name=name):
                status, printed, _ = run("bash", 'REPLY=; message "$1" A B; printf %s "$REPLY"',
                                         name)
                self.assertEqual(status, 0)
                self.assertNotEqual(printed, "")


def end_left(pid):
    """Ends the program that a test's application left, by its pid, once."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def takes(lock):
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


if __name__ == "__main__":
    unittest.main()
