"""An environment's modules compiled ahead of the application's imports.

pip installs without compiling, which would take most of a large install, one file at a time.
A small environment is compiled in the start, in a blink; a large one by a process of its own
after the hand-over, on every processor this start may use, below the application in priority.
Either way the next start imports compiled modules, also where PYTHONDONTWRITEBYTECODE would
have the application compile them at every start.

Run by an environment's Python as `python -I -S compiling.py ENV [FOLDER...]`, with the compile
lock held on a descriptor that it inherits: the lock goes once the compile and its workers have
ended, and the folders, environments that a start found unused, are removed.
"""

import compileall
import glob
import os
import py_compile
import sys

# Run as a program in isolated mode, whose path leaves out its own folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from environments import COMPILED  # noqa: E402

# Held while a compile of the environment runs, so that a start starts no second one.
COMPILING = "kit-compiling.lock"
# Up to this much source, compiling in the start costs less than starting another process.
IN_THE_START = 256 * 1024
# Deeper than any package's folders; Python before 3.9 stops at 10 by default.
DEPTH = 100


def site_packages(env):
    """Each folder of packages once: venv makes lib64 a link to lib on 64-bit systems."""
    found = {}
    for site in sorted(glob.glob(os.path.join(env, "lib*", "python*", "site-packages"))):
        found.setdefault(os.path.realpath(site), site)
    return sorted(found.values())


def processors():
    """The processors that this process may run on, which a container or taskset may limit."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def compile_tree(folder, workers=1):
    """Compiles every module below `folder`; a module that does not compile is left to Python."""
    options = {"maxlevels": DEPTH, "quiet": 2}
    # With SOURCE_DATE_EPOCH set, Python 3.7 and later would write files that are checked by
    # hash at every import.
    mode = getattr(py_compile, "PycInvalidationMode", None)
    if mode:
        options["invalidation_mode"] = mode.TIMESTAMP
    if workers > 1:
        try:
            compileall.compile_dir(folder, workers=workers, **options)
            return
        except (ImportError, OSError, NotImplementedError, RuntimeError):
            # Workers need /dev/shm, which some containers lack, and memory: a worker killed
            # for want of it breaks the pool.
            pass
    compileall.compile_dir(folder, **options)


def compile_environment(env, workers=1):
    for site in site_packages(env):
        compile_tree(site, workers)
    open(os.path.join(env, COMPILED), "w").close()


def start_compiling(env, log_path, doomed):
    """Compiles `env` in a process of its own, unless one already does, and then removes the
    folders `doomed`; those left to remove. It holds none of the launcher's pipes, which would
    keep the launcher up until it ended, and outlives the start."""
    import fcntl
    import subprocess
    lock = os.open(os.path.join(env, COMPILING), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(lock)
        return doomed
    try:
        with open(log_path, "ab") as log:
            subprocess.Popen([os.path.join(env, "bin", "python"), "-I", "-S",
                              os.path.abspath(__file__), env] + doomed,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                             pass_fds=[lock], start_new_session=True)
    except OSError:
        # The application's start tells what is wrong with the environment, if anything.
        return doomed
    finally:
        os.close(lock)
    return []


def main():
    os.nice(10)
    compile_environment(sys.argv[1], processors())
    import shutil
    for folder in sys.argv[2:]:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
