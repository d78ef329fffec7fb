"""The kit's bash units, each sourced alone, as a start's steps call their helpers: on this
system's bash, and on RHEL 7's bash 4.2 where the machine has it."""

import os
import shutil
import subprocess
import unittest

import support

# RHEL 7's bash, in the folder beside the repository where this project's machines keep it, or in
# the one that BASH_42_DIR names.
BASH_42_DIR = os.environ.get("BASH_42_DIR") or os.path.join(support.REPOSITORY, os.pardir,
                                                            "shared", "tools", "bash-4.2")
UNITS = ("start/ending.sh", "start/telling.sh", "start/steps.sh")


def shells():
    """This system's bash, and RHEL 7's where its folder is there: a run on it that cannot be
    taken fails."""
    found = [shutil.which("bash")]
    if os.path.isdir(BASH_42_DIR):
        found.append(os.path.join(BASH_42_DIR, "bash"))
    return found


def run(bash, code, *arguments, **environment):
    """`code` run by `bash` after it sourced every unit; its status and what it printed."""
    sourced = "".join('. "$KIT/{}" || exit 99; '.format(unit) for unit in UNITS)
    done = subprocess.run([bash, "-c", sourced + code, "bash"] + list(arguments),
                          env=dict(os.environ, KIT=support.KIT, **environment),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)
    return done.returncode, done.stdout.decode("utf-8", "surrogateescape"), done.stderr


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
                    # As the steps run: in strict mode, telling the failure on the way out.
                    code = ("set -euo pipefail; "
                            "trap '[ $? -eq 0 ] || printf %s \"$failure\"' EXIT; "
                            'base_dir "$1" .local/share; printf %s "$REPLY"')
                    self.assertEqual(run(bash, code, value, HOME=home)[:2], (status, told))


    def test_settings_with_defaults(self):
        """What run.sh leaves out is the kit's default; pip_source=(), the Python Package Index,
        is a setting; the application's identity, and a newer kit's run.sh, are told."""
        shown = ('set -euo pipefail; trap \'[ $? -eq 0 ] || printf %s "$failure"\' EXIT; {} '
                 'settings_with_defaults; printf "%s|" "$app_name" "$requirements" '
                 '"${{#pip_source[@]}}" "$hand_over" "$install_wait_limit"')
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


if __name__ == "__main__":
    unittest.main()
