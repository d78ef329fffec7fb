"""Waits until the launcher has had the last of what the script and everything that it started
wrote, or until the launcher has gone.

Run by setup.sh's watcher as `python3 -I -S ending.py LAUNCHER_PID LAUNCHER_START`, with read
ends of the launcher's two pipes on descriptors 3 and 4. A pipe hangs up once no process holds
it open to write, however it got it: inherited, or reopened from /dev/stdout. It ends with 0
then, and with 3 once the launcher has gone: the read ends go with it, and a program that still
writes gets EPIPE, as it would without the kit. Waiting costs nothing, but where the kernel has
no pidfd (before Linux 5.3), where it looks at the launcher once a second.

Where there is no /proc, it runs as `python3 -I -S ending.py --without-proc LAUNCHER_PID
SCRIPT_PID` in place of the watcher, with write ends of the launcher's two pipes on descriptors 3
and 4, and ends the launcher itself.

Python 3.6 and its standard library: the python3 of RHEL 7 and of Ubuntu 18.04.
"""

import fcntl
import os
import select
import signal
import stat
import sys
import time

# pidfd_open's and pidfd_send_signal's numbers, the same on every architecture that the kit
# runs on.
PIDFD_OPEN = 434
PIDFD_SEND_SIGNAL = 424
# The size that the launcher gives its output pipe, where the system lets it.
LAUNCHER_PIPE = 1 << 20
F_GETPIPE_SZ = 1032
PIPES = (3, 4)
LAUNCHER_GONE = 3


def start_time(pid):
    """The start time of process `pid`, which with its pid names one process; None once gone."""
    try:
        with open("/proc/{}/stat".format(pid), "rb") as file:
            return file.read().rsplit(b") ", 1)[1].split()[19].decode()
    except (OSError, IndexError):
        return None


def pidfd(pid):
    """A descriptor that becomes readable once process `pid` has ended, where the kernel has
    them."""
    try:
        if hasattr(os, "pidfd_open"):
            return os.pidfd_open(pid)
        import ctypes
        fd = ctypes.CDLL(None, use_errno=True).syscall(PIDFD_OPEN, pid, 0)
        return fd if fd >= 0 else None
    except (OSError, AttributeError):
        return None


def signalled(fd, number):
    """Whether the process of pidfd `fd` was sent signal `number`: with 0, whether it is there,
    ended but not yet reaped too."""
    if hasattr(signal, "pidfd_send_signal"):
        try:
            signal.pidfd_send_signal(fd, number)
            return True
        except OSError:
            return False
    import ctypes
    return ctypes.CDLL(None, use_errno=True).syscall(PIDFD_SEND_SIGNAL, fd, number, None, 0) == 0


def read_by_the_launcher(pipes):
    """Whether the write ends `pipes` are the launcher's two pipes, as it makes them, which a
    process still reads: without /proc, nothing else tells who reads them."""
    try:
        found = [os.fstat(pipe) for pipe in pipes]
        size = fcntl.fcntl(pipes[0], F_GETPIPE_SZ)
    except OSError:
        return False
    poller = select.poll()
    for pipe in pipes:
        poller.register(pipe, select.POLLOUT)
    return (all(stat.S_ISFIFO(each.st_mode) for each in found) and size == LAUNCHER_PIPE and
            found[0].st_ino != found[1].st_ino and
            not any(events & select.POLLERR for _, events in poller.poll(0)))


def without_proc(launcher, script):
    """Ends the launcher once it has reaped the script, which it does once it has read both
    pipes to their end: until this process lets go of them, neither has gone, and a pidfd
    taken meanwhile names each, whatever process takes its pid later."""
    import resource
    os.closerange(max(PIPES) + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    script_fd, launcher_fd = pidfd(script), pidfd(launcher)
    if None in (script_fd, launcher_fd) or not read_by_the_launcher(PIPES):
        return 0
    for pipe in PIPES:
        os.close(pipe)
    select.select([script_fd], [], [])
    while signalled(script_fd, 0):
        time.sleep(0.01)
    signalled(launcher_fd, signal.SIGTERM)
    return 0


def main():
    if sys.argv[1] == "--without-proc":
        return without_proc(int(sys.argv[2]), int(sys.argv[3]))
    launcher, started = int(sys.argv[1]), sys.argv[2]
    gone = pidfd(launcher)
    # Taken before the look, so that it names the launcher and not a process that got its pid.
    if start_time(launcher) != started:
        return LAUNCHER_GONE
    poller = select.poll()
    for pipe in PIPES:
        # A reader opened by name sees the hang-up only once a writer has opened after it.
        try:
            os.close(os.open("/proc/self/fd/{}".format(pipe), os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        poller.register(pipe, 0)
    if gone is not None:
        poller.register(gone, select.POLLIN)
    open_pipes = len(PIPES)
    while open_pipes:
        for fd, _ in poller.poll(None if gone is not None else 1000):
            if fd == gone:
                return LAUNCHER_GONE
            poller.unregister(fd)
            open_pipes -= 1
        if gone is None and start_time(launcher) != started:
            return LAUNCHER_GONE
    return 0


if __name__ == "__main__":
    sys.exit(main())
