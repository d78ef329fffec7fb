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

import errno
import glob
import importlib.util
import os
import py_compile
import stat
import struct
import sys

# Run as a program in isolated mode, whose path leaves out its own folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import messages  # noqa: E402
from environments import COMPILED  # noqa: E402

# Held while a compile of the environment runs, so that a start starts no second one. It holds
# where the compile runs, its pid and its start time, by which an update ends it.
COMPILING = "kit-compiling.lock"
# Up to this much source, compiling in the start costs less than starting another process.
IN_THE_START = 256 * 1024
# The errors of a disk rather than of a module, which a later start may find mended.
DISK_ERRORS = (errno.ENOSPC, errno.EDQUOT, errno.EROFS, errno.EIO)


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


def sources(folder):
    """Each module's source below `folder`, as compileall finds them."""
    for top, folders, files in os.walk(folder):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(top, name)


def up_to_date(source, info, compiled):
    """Whether the bytecode file `compiled` is of the source whose stat is `info`, as Python's
    import checks it."""
    # Python 3.7 and later write flags after the magic number.
    flags = b"\0\0\0\0" if sys.version_info >= (3, 7) else b""
    expected = importlib.util.MAGIC_NUMBER + flags + struct.pack(
        "<II", int(info.st_mtime) & 0xFFFFFFFF, info.st_size & 0xFFFFFFFF)
    try:
        with open(compiled, "rb") as file:
            return file.read(len(expected)) == expected
    except OSError:
        return False


def compile_module(source):
    """The size of the bytecode of `source`, compiled where it is not up to date; 0 where it does
    not compile, which its import then leaves to the source. An error of the disk is raised."""
    compiled = importlib.util.cache_from_source(source)
    try:
        info = os.stat(source)
        if not stat.S_ISREG(info.st_mode):
            return 0
        if not up_to_date(source, info, compiled):
            # With SOURCE_DATE_EPOCH set, Python 3.7 and later would write files that are
            # checked by hash at every import.
            mode = getattr(py_compile, "PycInvalidationMode", None)
            options = {"invalidation_mode": mode.TIMESTAMP} if mode else {}
            py_compile.compile(source, compiled, doraise=True, **options)
        return os.path.getsize(compiled)
    except py_compile.PyCompileError:
        # Packages ship modules that never compile, as for another Python.
        return 0
    except OSError as error:
        if error.errno in DISK_ERRORS:
            raise
        return 0


def compile_tree(folder, workers=1):
    """Compiles every module below `folder`; the size of their bytecode."""
    found = list(sources(folder))
    if workers > 1 and len(found) > 1:
        try:
            from concurrent.futures import ProcessPoolExecutor
            pool = ProcessPoolExecutor(workers)
        except (ImportError, OSError, NotImplementedError):
            # Workers need /dev/shm, which some containers lack.
            pool = None
        if pool:
            try:
                return compiled_by(pool, found)
            except RuntimeError:
                # A worker killed for want of memory breaks the pool: what it compiled stays.
                pass
    return sum(compile_module(source) for source in found)


def compiled_by(pool, found):
    with pool:
        futures = [pool.submit(compile_module, source) for source in found]
        try:
            return sum(future.result() for future in futures)
        except BaseException:
            # A full disk fails every module after it.
            for future in futures:
                future.cancel()
            raise


def compile_environment(env, workers=1):
    """Compiles every module of `env`, and marks it compiled with the size of their bytecode,
    which the room for the environment that replaces it counts. A disk that fails leaves it
    unmarked."""
    size = sum(compile_tree(site, workers) for site in site_packages(env))
    mark = os.path.join(env, COMPILED)
    try:
        with open(mark, "w", encoding="ascii") as file:
            file.write("{}\n".format(size))
    except OSError:
        try:
            os.remove(mark)
        except OSError:
            pass
        raise


def below_the_application():
    """In a process group of its own, by which an update ends it with its workers, and in the
    start's scheduling group: a session of its own would get a group of its own under autogroup,
    and nice counts only within a group."""
    os.setpgid(0, 0)
    os.nice(10)


def this_machine():
    """This boot of this machine, and the namespace of its pids, in which a pid and a start time
    name one process; None without /proc."""
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as file:
            return file.read().strip() + "/" + os.readlink("/proc/self/ns/pid")
    except OSError:
        return None


def group_and_start(pid):
    """The process group of the process `pid` and its start time, as /proc shows them; None where
    it is not there."""
    try:
        with open("/proc/{}/stat".format(pid), "rb") as file:
            fields = file.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[2].decode(), fields[19].decode()


def record(lock, pid):
    """Writes in the compile lock where the compile `pid` runs and when it started; a full disk
    leaves it empty, and the compile then unrecorded."""
    try:
        os.ftruncate(lock, 0)
        machine, started = this_machine(), group_and_start(pid)
        if machine and started:
            os.write(lock, "{} {} {}\n".format(machine, pid, started[1]).encode("ascii"))
    except OSError:
        pass


def end_compile(env):
    """Ends the compile of `env` that a start of this machine left running, with its workers,
    found by the pid and start time that the start recorded: a process that took its pid since,
    and one of another machine, are left alone."""
    import signal
    try:
        with open(os.path.join(env, COMPILING), encoding="ascii") as file:
            machine, pid, started = file.read().split()
        pid = int(pid)
    except (OSError, ValueError):
        return
    if machine == this_machine() and group_and_start(pid) == (str(pid), started):
        try:
            os.killpg(pid, signal.SIGTERM)
        except OSError:
            pass


def start_compiling(env, log_path, doomed):
    """Compiles `env` in a process of its own, unless one already does, and then removes the
    folders `doomed`; those left to remove. It holds none of the launcher's pipes, which would
    keep the launcher up until it ended, runs in / so that it keeps no folder busy, and outlives
    the start."""
    import fcntl
    import subprocess
    try:
        lock = os.open(os.path.join(env, COMPILING), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                       0o644)
    except OSError:
        # On a read-only home the application still starts, from its sources.
        return doomed
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(lock)
        return doomed
    try:
        with open(log_path, "ab") as log:
            process = subprocess.Popen([os.path.join(env, "bin", "python"), "-I", "-S",
                                        os.path.abspath(__file__), env] + doomed,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=log, pass_fds=[lock], cwd="/",
                                       preexec_fn=below_the_application)
        record(lock, process.pid)
    except OSError:
        # The application's start tells what is wrong with the environment, if anything.
        return doomed
    finally:
        os.close(lock)
    return []


def main():
    env = sys.argv[1]
    try:
        compile_environment(env, processors())
    except OSError as error:
        if error.errno not in DISK_ERRORS:
            raise
        sys.stderr.write(messages.compile_stopped(env, error))
    finally:
        import shutil
        for folder in sys.argv[2:]:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
