"""A start's Python part end to end, as setup.sh runs it, with this Python's venv and pip: a new
environment replaces the current one only once it is complete, and what a start finds of
those before it, a kill's, a damaged pip's, is mended."""

import errno
import importlib.util
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import unittest
import warnings

import support
import compiling
import environments
import shared_pip
from messages import SetupFailed

PREPARE = os.path.join(support.START, "prepare.py")


# The variables by which a network library finds what it trusts, and its logins.
CERTIFICATES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NETRC")


def kit_environment_of(root):
    """The environment that the kit's programs run with: pip's cache and the user's settings in
    the test's folder, and none of pip's, a proxy's or a certificate's from the test's own."""
    kept = {name: value for name, value in os.environ.items()
            if not name.startswith("PIP_") and not name.lower().endswith("_proxy") and
            name not in CERTIFICATES}
    return dict(kept, HOME=os.path.join(root, "home"), XDG_CACHE_HOME=os.path.join(root, "cache"),
                XDG_CONFIG_HOME=os.path.join(root, "config"),
                XDG_CONFIG_DIRS=os.path.join(root, "etc-xdg"))


# The settings as setup.sh hands them over, of a run.sh that installs from the wheels beside it.
SETTINGS = support.settings_stream(requirements=["requirements.txt"],
                                   pip_source=["--no-index", "--find-links", "wheels"])


class Starts(unittest.TestCase):
    """As setup.sh runs it: `prepare.py DATA LOG` in the application's folder, with the settings
    on descriptor 4, telling its result on descriptor 3, with a wheel of the application's own
    and no index."""

    settings = SETTINGS

    def setUp(self):
        try:
            shared_pip.pip_wheel([])
        except SetupFailed as lacking:
            self.skipTest("{} has no venv module or pip wheel: {}".format(sys.executable, lacking))
        self.root = support.temporary_folder(self)
        self.app = os.path.join(self.root, "app")
        # As setup.sh names it: the kit's own folder, apart from the application's.
        self.data = os.path.join(self.root, "share", "launcher-kit", "tiny")
        self.log = os.path.join(self.root, "state", "launcher-kit", "tiny", "install.log")
        os.makedirs(os.path.dirname(self.log))
        os.makedirs(self.data)
        support.wheel(os.path.join(self.app, "wheels"), "tiny", "1.0", {"tiny.py": "VALUE = 1\n"})
        self.requirements("tiny==1.0\n")

    def requirements(self, text):
        support.write(os.path.join(self.app, "requirements.txt"), text)

    def start(self, **variables):
        """One start's run of the kit, with `variables` set: its status, the line it told, and
        what it printed."""
        return self.outcome(*self.begin(**variables))

    def begin(self, **variables):
        """A start of the kit, as it runs: its process, and the stream of the line it tells."""
        told_read, told_write = os.pipe()
        settings_read, settings_write = os.pipe()
        os.write(settings_write, self.settings)
        os.close(settings_write)

        def on_3_and_4():
            os.dup2(told_write, 3)
            os.dup2(settings_read, 4)
        try:
            process = subprocess.Popen(
                self.command() + [self.data, self.log],
                cwd=self.app, env=dict(kit_environment_of(self.root), **variables),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                # Descriptors that this process opened are not inherited, but the copies are.
                close_fds=False, preexec_fn=on_3_and_4)
        finally:
            os.close(told_write)
            os.close(settings_read)
        return process, os.fdopen(told_read)

    def outcome(self, process, told, limit=300):
        """The status of a start begun, the line it told, and what it printed, once it ends
        within `limit` seconds."""
        with told:
            try:
                printed = process.communicate(timeout=limit)[0].decode(errors="replace")
            except subprocess.TimeoutExpired:
                # pip and venv with it.
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                raise
            return process.returncode, told.read(), printed

    # The Python that the start runs, and what it is run under.
    interpreter = sys.executable
    wrapper = []

    def command(self):
        return self.wrapper + [self.interpreter, "-I", "-S", "-B", "-u", PREPARE]

    def ready(self, **variables):
        status, told, printed = self.start(**variables)
        self.assertEqual((status, told[:len("ready ")]), (0, "ready "), printed)
        return told[len("ready "):].rstrip("\n"), printed

    def python(self, env, code):
        return subprocess.run([os.path.join(env, "bin", "python"), "-I", "-c", code],
                              stdout=subprocess.PIPE, universal_newlines=True,
                              timeout=60, check=True).stdout


class EndToEnd(Starts):
    def test_what_cannot_be_followed_is_logged(self):
        # A folder of links that is not there, which pip passes over, at once with no retries:
        # the user's network setting reaches pip.
        self.requirements("tiny==1.0\n--find-links http://127.0.0.1:9/links/\n")
        self.ready(PIP_RETRIES="0")
        with open(self.log, encoding="utf-8") as log:
            self.assertEqual(next(log), "Setup does not follow what pip reads at "
                             "http://127.0.0.1:9/links/: a change there is installed only at a "
                             "start that finds another change.\n")

    def test_wheels_alone_unless_the_author_asks_for_a_build(self):
        """A newer source archive beside the wheel, which needs setuptools to build: a start
        takes the wheel, as the author's check does, unless the author's setting asks pip to
        build it."""
        wheels = os.path.join(self.app, "wheels")
        support.wheel(wheels, "srconly", "1.0", {"srconly.py": "VALUE = '1.0'\n"})
        support.source_archive(wheels, "srconly", "1.1")
        self.requirements("srconly>=1.0\n")
        env, _ = self.ready()
        self.assertEqual(self.python(env, "import srconly; print(srconly.VALUE)"), "1.0\n")
        self.requirements("--no-binary srconly\nsrconly>=1.0\n")
        status, told, _ = self.start()
        self.assertEqual(status, 1)
        # pip's error line: of a pip that it starts for setuptools, or, before pip 10, of
        # setup.py run without it.
        self.assertRegex(told, r"^failed Setup failed while installing the requirements with "
                               r"pip: .*(setuptools|setup\.py)")

    def test_a_setting_that_ends_in_a_cr_is_told_on_one_line(self):
        """run.sh saved with Windows line ends on one line: the launcher would end the line that
        tells it at the CR."""
        self.settings = support.settings_stream(requirements=["requirements.txt\r"],
                                                pip_source=["--no-index"])
        status, told, _ = self.start()
        self.assertEqual(status, 1)
        self.assertIn("lacks requirements.txt\\r,", told)
        self.assertNotIn("\r", told)

    def test_a_folder_of_links_that_is_not_there_is_passed_over(self):
        """As pip passes over it."""
        self.requirements("tiny==1.0\n--find-links ./absent\n")
        self.assertTrue(os.path.isdir(self.ready()[0]))

    def test_switched_in_only_when_complete(self):
        current = os.path.join(self.data, environments.link_name(*environments.interpreter()))
        # A start killed while it unpacked pip left its half.
        os.makedirs(os.path.join(self.data, "pip", ".unpacking-killed", "pip"))

        first, printed = self.ready()
        self.assertIn("START_PIP_INSTALL", printed)
        self.assertEqual(os.path.realpath(current), first)
        self.assertEqual(self.python(first, "import tiny; print(tiny.VALUE)"), "1\n")
        self.assertEqual(os.listdir(os.path.join(self.data, "pip")),
                         [os.path.basename(shared_pip.pip_wheel([]))[:-len(".whl")]])
        with open(os.path.join(first, "kit-record.json")) as file:
            recorded = [entry for files in json.load(file).values() for entry in files]
        sizes = {name: size for name, size in recorded if name.endswith(os.sep + "tiny.py")}
        self.assertEqual(list(sizes.values()), [str(len("VALUE = 1\n"))], recorded)
        for name, size in recorded:
            self.assertTrue(os.path.isfile(os.path.join(first, name)), name)
            if size:
                self.assertEqual(os.path.getsize(os.path.join(first, name)), int(size), name)

        # Nothing changed: the same environment, without a word of installing.
        again, printed = self.ready()
        self.assertEqual(again, first)
        self.assertNotIn("START_PIP_INSTALL", printed)

        # pip fails: the user is told pip's first error, and the current environment stays.
        link, kept = os.readlink(current), sorted(files_with_sizes(first))
        self.requirements("nothere==1.0\n")
        status, told, printed = self.start()
        self.assertEqual((status, told[:len("failed ")]), (1, "failed "), printed)
        with open(self.log, errors="replace") as file:
            logged = file.read()
        self.assertIn("nothere", logged)
        # pip's first error; pip before 19 wrote its errors without "ERROR: ", the last one
        # last.
        error = re.search(r"^ERROR: (.*)$", logged, re.M) or \
            re.search(r"^(No matching distribution found for nothere.*)$", logged, re.M)
        self.assertIn(": " + error.group(1) + ".", told)
        self.assertIn(self.log, told)
        self.assertEqual(os.readlink(current), link)
        self.assertEqual(sorted(files_with_sizes(first)), kept)
        # Nothing of the failed start stays to take room: beside the environment in use and
        # its link, the one record of this machine's starts from it.
        left = sorted(os.listdir(self.data))
        records = [name for name in left
                   if name.startswith(os.path.basename(first) + ".started-on-")]
        self.assertEqual(len(records), 1, left)
        self.assertEqual(sorted(set(left) - set(records)),
                         sorted([os.path.basename(current), os.path.basename(first), "pip"]))

        # As it was: the environment is ready again.
        self.requirements("tiny==1.0\n")
        self.assertEqual(self.ready()[0], first)

        # The application failed in it, and a file of its package is gone: made anew.
        support.write(os.path.join(first, "app-failed"), "")
        os.remove(os.path.join(first, next(iter(sizes))))
        second, printed = self.ready()
        self.assertNotEqual(second, first)
        self.assertIn(first + " lacks ", printed)
        self.assertEqual(self.python(second, "import tiny; print(tiny.VALUE)"), "1\n")
        self.assertFalse(os.path.exists(first))


class ShippedAnew(Starts):
    def test_a_copy_of_the_same_files_is_no_change(self):
        """A new copy of the folder, as a reship or a package's upgrade brings it: the files' new
        times are taken into the stamp, and only changed content is installed."""
        first, _ = self.ready()
        copy = os.path.join(self.root, "copy")
        shutil.copytree(self.app, copy, copy_function=shutil.copy)
        self.app = copy
        again, printed = self.ready()
        self.assertEqual(again, first)
        self.assertNotIn("START_PIP_INSTALL", printed)
        wheel = os.stat(os.path.join(copy, "wheels", "tiny-1.0-py3-none-any.whl"))
        with open(os.path.join(first, "kit-stamp.txt")) as file:
            self.assertIn(": {} {} {}\n".format(wheel.st_size, wheel.st_mtime_ns,
                                                 wheel.st_ctime_ns), file.read())

        # The same size and mtime, other content: its ctime shows it.
        path = support.wheel(os.path.join(copy, "wheels"), "tiny", "1.0",
                             {"tiny.py": "VALUE = 2\n"})
        self.assertEqual(os.path.getsize(path), wheel.st_size)
        os.utime(path, ns=(wheel.st_atime_ns, wheel.st_mtime_ns))
        changed, printed = self.ready()
        self.assertNotEqual(changed, first)
        self.assertIn("START_PIP_INSTALL", printed)
        self.assertEqual(self.python(changed, "import tiny; print(tiny.VALUE)"), "2\n")


class Lives(Starts):
    """What a start does with the environments and the pip that it finds: switched in after a
    kill, repaired, pruned."""

    def current(self):
        return os.path.join(self.data, environments.link_name(*environments.interpreter()))

    def test_a_data_folder_by_another_path_keeps_its_environment(self):
        first, _ = self.ready()
        linked = os.path.join(self.root, "linked")
        os.symlink(self.data, linked)
        for data in (linked, self.data + "/",
                     os.path.join(self.data, os.pardir, os.path.basename(self.data))):
            with self.subTest(data=data):
                self.data = data
                again, printed = self.ready()
                self.assertEqual(again, first)
                self.assertNotIn("START_PIP_INSTALL", printed)

    def test_a_complete_environment_not_switched_in_is_used(self):
        first, _ = self.ready()
        os.remove(self.current())
        again, printed = self.ready()
        self.assertEqual(again, first)
        self.assertNotIn("START_PIP_INSTALL", printed)
        # One that the application failed in is not taken.
        os.remove(self.current())
        support.write(os.path.join(first, "app-failed"), "")
        made, printed = self.ready()
        self.assertNotEqual(made, first)
        self.assertIn("START_PIP_INSTALL", printed)

    def test_a_damaged_pip_is_unpacked_anew_and_an_unused_one_goes(self):
        self.ready()
        pip = os.path.join(self.data, "pip", os.path.basename(shared_pip.pip_wheel([]))[:-len(".whl")])
        os.remove(os.path.join(pip, "pip", "__main__.py"))
        # What a system pip since upgraded left, and what another Python's environment uses.
        os.makedirs(os.path.join(self.data, "pip", "pip-9.0-py3-none-any", "pip"))
        os.makedirs(os.path.join(self.data, "pip", "pip-18.1-py3-none-any", "pip"))
        support.write(os.path.join(self.data, "python3.6-other.1", shared_pip.MADE_BY_PIP),
                      "pip-18.1-py3-none-any\n")
        os.symlink("python3.6-other.1", os.path.join(self.data, "python3.6-other"))
        self.requirements("tiny>=1.0\n")

        env, printed = self.ready()
        self.assertIn("Successfully installed tiny", printed)
        self.assertTrue(os.path.isfile(os.path.join(pip, "pip", "__main__.py")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.data, "pip"))),
                         sorted([os.path.basename(pip), "pip-18.1-py3-none-any"]))

    def update(self):
        """A new version of the application's requirement, which a start makes a new environment
        for."""
        support.wheel(os.path.join(self.app, "wheels"), "tiny", "2.0", {"tiny.py": "VALUE = 2\n"})
        self.requirements("tiny==2.0\n")

    def test_a_helper_that_set_its_title_keeps_its_environment_through_an_update(self):
        """As setproctitle does, a helper of the application wrote over its command line and
        its environment block, which named its environment; the library that did it lies among
        the environment's packages, as setproctitle's does, and shows where it runs from."""
        first, _ = self.ready()
        shutil.copy(support.hiding_library(self, self.root), self.python(
            first, "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip())
        helper = subprocess.Popen(
            [os.path.join(first, "bin", "python"), "-I", "-c", TITLED_HELPER],
            env=dict(kit_environment_of(self.root), LAUNCHER_KIT_ENVIRONMENT=first),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(ended, helper)
        self.assertEqual(helper.stdout.readline(), "held\n")
        self.update()
        second, _ = self.ready()
        self.assertNotEqual(second, first)
        # Its next import.
        helper.stdin.write("\n")
        helper.stdin.flush()
        self.assertEqual(helper.stdout.readline(), "1\n")
        self.assertEqual(ended(helper), 0)
        self.ready()
        self.assertFalse(os.path.exists(first))

    def test_another_machines_python_keeps_its_environment(self):
        """Two machines on one home: the other machine's Python, a copy of this one at a path of
        its own, is not on this one, whose start would take it for gone."""
        there = os.path.join(self.root, "there", "bin", "python3")
        machine_ids = {}
        for machine in ("here", "there"):
            machine_ids[machine] = os.path.join(self.root, machine + "-machine-id")
            support.write(machine_ids[machine], machine * 8 + "\n")

        def start_there():
            os.makedirs(os.path.dirname(there), exist_ok=True)
            shutil.copy2(os.path.realpath(sys.executable), there)
            self.interpreter = there
            try:
                return self.ready(LAUNCHER_KIT_MACHINE_ID=machine_ids["there"])
            finally:
                self.interpreter = sys.executable
                shutil.rmtree(os.path.dirname(os.path.dirname(there)))

        theirs, _ = start_there()
        self.ready(LAUNCHER_KIT_MACHINE_ID=machine_ids["here"])
        self.assertTrue(os.path.isdir(theirs))
        again, printed = start_there()
        self.assertEqual(again, theirs)
        self.assertNotIn("START_PIP_INSTALL", printed)
        # Once the other machine has not started for a week, its environment goes.
        for name in os.listdir(self.data):
            if name.startswith(os.path.basename(theirs) + ".started-on-"):
                os.utime(os.path.join(self.data, name), (0, 0))
        self.ready(LAUNCHER_KIT_MACHINE_ID=machine_ids["here"])
        self.assertFalse(os.path.exists(theirs))

    def test_a_start_without_proc_makes_and_keeps(self):
        """Without /proc, as in a chroot that mounted none, a start sees no process: it keeps an
        environment that it replaces, which a start used lately."""
        if os.getuid() != 0:
            self.skipTest("only root may hide /proc")
        first, _ = self.ready()
        self.update()
        self.wrapper = ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
                        'mount --make-private /proc && mount -t tmpfs none /proc && exec "$@"',
                        "sh"]
        second, _ = self.ready()
        self.wrapper = []
        self.assertNotEqual(second, first)
        self.assertTrue(os.path.isdir(first))
        self.ready()
        self.assertFalse(os.path.exists(first))

    def test_every_module_is_compiled(self):
        env, _ = self.ready()
        source = self.python(env, "import tiny; print(tiny.__file__)").strip()
        import importlib.util
        self.assertTrue(os.path.isfile(importlib.util.cache_from_source(source)))
        self.assertTrue(os.path.exists(os.path.join(env, "kit-compiled")))


    def test_an_update_ends_the_compile_of_the_environment_it_replaces(self):
        first, _ = self.ready()
        # Its compile under way, as a start after a logout started it.
        os.remove(os.path.join(first, "kit-compiled"))
        go = os.path.join(self.root, "go")
        support.held_python(os.path.join(first, "bin", "python"), go)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            compiling.start_compiling(first, self.log, [])
        held = support.children_running_from(first)
        self.assertEqual(len(held), 1, held)
        self.addCleanup(support.wait_until, lambda: support.has_ended(held[0]))
        self.addCleanup(support.write, go, "")

        self.requirements("tiny>=1.0\n")
        second, _ = self.ready()
        self.assertNotEqual(second, first)
        self.assertTrue(support.has_ended(held[0]))


# Mounts a file system of $2 on the folder $1, in the mount namespace of its own that unshare
# made, which it holds until its input ends. The mount stays there: the mount that holds the
# folder is made private, or, in a chroot, whose / is no mount point, no mount is shared.
MOUNTING = r"""
folder=$1
until mount --make-rprivate "$folder" 2>/dev/null; do
    if [ "$folder" = / ]; then
        ! grep -q " shared:" /proc/self/mountinfo || exit 1
        break
    fi
    folder=$(dirname "$folder")
done
mount -t tmpfs -o size="$2" tmpfs "$1" && echo mounted && exec cat >/dev/null
"""


class OnASmallDisk(Starts):
    """Starts whose data folder is on a file system of the test's own, of 64 MB, which their
    processes see, in a mount namespace that they enter, and the test through /proc."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("only root may mount a file system")
        share = os.path.join(self.root, "share")
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c", MOUNTING, "mounting",
             share, "64m"], cwd=self.app, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.holder.wait, 60)
        self.addCleanup(self.holder.stdout.close)
        self.addCleanup(self.holder.stdin.close)
        said = select.select([self.holder.stdout], [], [], 60)[0] and self.holder.stdout.readline()
        self.assertEqual(said, b"mounted\n", "unshare could not mount a file system")
        os.makedirs(self.inside(self.data))

    def command(self):
        return (["nsenter", "--target", str(self.holder.pid), "--mount", "--root", "--wd"] +
                super().command())

    def inside(self, path):
        return "/proc/{}/root{}".format(self.holder.pid, path)

    def compiled(self, env):
        """Waits for the compile of `env` to end, where one was started."""
        path = self.inside(os.path.join(env, "kit-compiling.lock"))
        if os.path.exists(path):
            with open(path) as lock:
                support.wait_until(lambda: support.is_free(lock))

    def fill(self, path):
        """Fills the file system, as another program may while the compile runs."""
        ballast = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(ballast, bytes(64 * 1024))
        except OSError as error:
            self.assertEqual(error.errno, errno.ENOSPC)
        finally:
            os.close(ballast)

    def test_a_compile_marks_its_environment_compiled_only_once_it_is(self):
        # Packages ship modules that never compile.
        support.wheel(os.path.join(self.app, "wheels"), "tiny", "1.0",
                      {"tiny.py": "VALUE = 1\n", "tiny_broken.py": "def broken(:\n"})
        env, _ = self.ready()
        self.addCleanup(self.compiled, env)
        mark = self.inside(os.path.join(env, "kit-compiled"))
        module = os.path.join(env, support.SITE, "tiny.py")
        compiled = self.inside(importlib.util.cache_from_source(module))
        ballast = self.inside(os.path.join(self.root, "share", "ballast"))
        for what, full in [("a module that never compiles", False), ("a full disk", True)]:
            with self.subTest(what):
                # As a compile cut short by a logout leaves it.
                os.remove(mark)
                shutil.rmtree(os.path.dirname(compiled))
                if full:
                    self.fill(ballast)
                self.ready()
                self.compiled(env)
                with open(self.log, errors="replace") as log:
                    logged = log.read()
                self.assertEqual(os.path.exists(mark), not full)
                self.assertEqual(os.strerror(errno.ENOSPC) in logged, full, logged)
                if full:
                    # Once there is room, the next start compiles what is left.
                    os.remove(ballast)
                    self.ready()
                    self.compiled(env)
                    self.assertTrue(os.path.exists(mark))
                self.assertTrue(os.path.isfile(compiled))


# A helper of the application's, started from its environment, that sets its title with the library
# of its environment's packages, and imports once it is told to.
TITLED_HELPER = """
import ctypes, os, sys, sysconfig
ctypes.CDLL(os.path.join(sysconfig.get_paths()["purelib"], "hiding.so")).set_title(b"helper")
print("held", flush=True)
sys.stdin.readline()
try:
    import tiny
    print(tiny.VALUE, flush=True)
except ImportError as error:
    print(error, flush=True)
sys.stdin.read()
"""


def ended(helper):
    """Ends a helper that holds on until its input closes; its status."""
    if not helper.stdin.closed:
        helper.stdin.close()
    try:
        return helper.wait(timeout=30)
    except subprocess.TimeoutExpired:
        helper.kill()
        helper.wait()
        raise
    finally:
        helper.stdout.close()


class Ending(Starts):
    """A signal that asks the start to end reaches its Python part alone, while pip waits for
    an index that does not answer."""

    def test_ends_at_once_by_its_status_with_nothing_left(self):
        """No traceback, nothing told: setup.sh knows the signal by the status. pip, which the
        signal did not reach, is ended, and the environment that it half made is gone."""
        asked, released = threading.Event(), threading.Event()

        def hold():
            asked.set()
            released.wait(120)
        index = support.Index(self, os.path.join(self.app, "wheels"), on_request=hold)
        self.addCleanup(released.set)
        self.settings = support.settings_stream(requirements=["requirements.txt"],
                                                pip_source=["--index-url", index.url])
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=number):
                asked.clear()
                process, told = self.begin()
                self.addCleanup(support.end_session, process)
                self.assertTrue(asked.wait(120), "pip asked no index")
                os.kill(process.pid, number)
                status, answer, printed = self.outcome(process, told, limit=30)
                self.assertEqual((status, answer), (128 + number, ""), printed)
                self.assertNotIn("Traceback", printed)
                self.assertEqual(os.listdir(self.data), ["pip"])
                self.assertEqual([line for line in support.command_lines()
                                  if self.data in line], [])


def files_with_sizes(env):
    """Each file in `env` with its size."""
    for top, _, files in os.walk(env):
        for name in files:
            path = os.path.join(top, name)
            yield os.path.relpath(path, env), os.path.getsize(path)


if __name__ == "__main__":
    unittest.main()
