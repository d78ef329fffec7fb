"""Waits until the launcher has had the last of what the script and everything that it started
wrote, or until the launcher has gone.

Run by setup.sh's watcher as `python3 -I -S ending.py LAUNCHER_PID LAUNCHER_START`, with read
ends of the launcher's two pipes on descriptors 3 and 4. A pipe hangs up once no process holds
it open to write, however it got it: inherited, or reopened from /dev/stdout. It ends with 0
then, and with 3 once the launcher has gone: the read ends go with it, and a program that still
writes gets EPIPE, as it would without the kit. Waiting costs nothing, but where the kernel has
no pidfd (before Linux 5.3), where it looks at the launcher once a second.

Python 3.6 and its standard library: the python3 of RHEL 7 and of Ubuntu 18.04.
"""

import os
import select
import sys

# pidfd_open's number, the same on every architecture that the kit runs on.
PIDFD_OPEN = 434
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


def main():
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
