"""A command that the check runs, to its end or to its time limit, with all that it started."""

import os
import signal
import subprocess


def run(command, limit, **options):
    """The status and output, its error stream in it, of `command`, ended with all that it
    started if it takes longer than `limit` seconds (then the status is None)."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True,
                               universal_newlines=True, errors="replace", **options)
    try:
        output, _ = process.communicate(timeout=limit)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
