"""What the kit's tests share: the kit's modules on the path, and the files they make."""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                           os.pardir))
KIT = os.path.join(REPOSITORY, "kit")
# What each user's start runs, and what only the author runs.
START = os.path.join(KIT, "start")
AUTHOR = os.path.join(KIT, "author")
# The example application's run.sh and requirements, which an author writes beside the kit.
EXAMPLE = os.path.join(REPOSITORY, "examples", "venv")
sys.path[:0] = [START, AUTHOR]


def temporary_folder(test):
    """A folder of the test's own, by its real path, removed at its end."""
    folder = os.path.realpath(tempfile.mkdtemp(prefix="kit-test-"))
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def in_folder(test, folder):
    """Runs the rest of the test in `folder`, as setup.sh runs the kit in the application's."""
    test.addCleanup(os.chdir, os.getcwd())
    os.chdir(folder)


def write(path, text):
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def next_tick(folder):
    """Returns once a file written from now on gets a later time than any written before: the
    file system's clock moves in steps of some milliseconds, and a change made within the step
    of the last look would show in no time. `folder` is outside what the test looks at."""
    probe = os.path.join(folder, ".clock")
    write(probe, "")
    before = os.stat(probe).st_mtime_ns
    deadline = time.monotonic() + 10
    while os.stat(probe).st_mtime_ns == before:
        if time.monotonic() > deadline:
            raise AssertionError("the file system's clock did not move in 10 seconds")
        os.utime(probe)


def wheel(folder, name, version, files, requires=(), tag="py3-none-any"):
    """A wheel of `files` ({path: text}), as a build backend writes one: a zip with the files,
    the package's metadata, with a Requires-Dist for each of `requires`, and its RECORD of every
    file with its hash and size; for the Pythons and systems that `tag` names."""
    info = "{}-{}.dist-info".format(name, version)
    contents = dict(files)
    contents[info + "/METADATA"] = "Metadata-Version: 2.1\nName: {}\nVersion: {}\n{}".format(
        name, version, "".join("Requires-Dist: {}\n".format(line) for line in requires))
    contents[info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: kit-tests\n"
                                 "Root-Is-Purelib: true\nTag: {}\n".format(tag))
    rows = []
    for path, text in sorted(contents.items()):
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        rows.append("{},sha256={},{}\n".format(path, digest.decode(), len(data)))
    contents[info + "/RECORD"] = "".join(rows) + info + "/RECORD,,\n"
    path = os.path.join(folder, "{}-{}-{}.whl".format(name, version, tag))
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(path, "w") as archive:
        for member, text in sorted(contents.items()):
            archive.writestr(member, text)
    return path


VERSION = "{}.{}".format(*sys.version_info[:2])
SITE = os.path.join("lib", "python" + VERSION, "site-packages")
# The files of one installed package, as its RECORD lists them: the last has no size.
PACKAGE = [
    (os.path.join(SITE, "tally", "__init__.py"), "VALUE = 1\n"),
    (os.path.join(SITE, "tally-1.0.dist-info", "METADATA"), "Name: tally\nVersion: 1.0\n"),
    (os.path.join("bin", "tally"), "#!/bin/sh\n"),
    (os.path.join(SITE, "tally-1.0.dist-info", "RECORD"), None),
]
WANTED = "== requirements.txt\ntally==1.0\n"


def settings_stream(**settings):
    """Settings as settings.sh writes them: the kit's level, then each setting's name, its number
    of words and its words, every one ended by a NUL."""
    words = ["kit_level", "1", "1"]
    for name, values in settings.items():
        words += [name, str(len(values))] + values
    return b"".join(os.fsencode(word) + b"\0" for word in words)


def made_environment(data, folder, program, link=None, wanted=WANTED, started=()):
    """An environment as a make leaves it, made by hand: the package's files, their record, and
    the stamp that names the interpreter and where it was made; `link` names it, as the link of
    the one in use does. `started` holds a machine-id and an age in seconds for each machine of
    this host's name that last started from it that long ago."""
    env = os.path.join(data, folder)
    for machine_id, age in started:
        started_from(env, machine_id, age)
    for path, text in PACKAGE:
        write(os.path.join(env, path), text or "tally/__init__.py,,\n")
    record = {os.path.join(SITE, "tally-1.0.dist-info"): [
        [path, str(len(text)) if text is not None else ""] for path, text in PACKAGE]}
    write(os.path.join(env, "kit-record.json"), json.dumps(record))
    write(os.path.join(env, "kit-stamp.txt"), "{}made with {} {}\nmade at {}\n".format(
        wanted, program, VERSION, os.path.realpath(env)))
    if link:
        os.symlink(folder, os.path.join(data, link))
    return env


def started_from(env, machine_id, age):
    """The record that the machine of `machine_id`, and of this host's name, last started from
    `env` `age` seconds ago, by the name that a start of every kit since gives it."""
    import zlib
    words = (machine_id, os.fsencode(os.uname().nodename))
    path = env + ".started-on-" + "".join("{:08x}".format(zlib.crc32(word)) for word in words)
    write(path, "")
    at = time.time() - age
    os.utime(path, (at, at))


# What a helper of an application may do that hides it from /proc, as a library that its Python
# loads: setproctitle's writing over the block of its command line and environment, which /proc
# reads, and PR_SET_DUMPABLE 0, as a program that holds secrets sets.
HIDING = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

extern char **environ;

void set_title(const char *title) {
    char stat[4096] = "";
    unsigned long field[52] = {0};
    FILE *file = fopen("/proc/self/stat", "r");
    stat[fread(stat, 1, sizeof stat - 1, file)] = 0;
    fclose(file);
    /* From the third field, after the program's name: arg_start is the 48th, env_end the 51st. */
    char *word = strtok(strrchr(stat, ')') + 2, " ");
    for (int i = 3; word && i < 52; i++, word = strtok(NULL, " "))
        field[i] = strtoul(word, NULL, 10);
    for (char **variable = environ; *variable; variable++)
        *variable = strdup(*variable);
    memset((char *)field[48], 0, field[51] - field[48]);
    strcpy((char *)field[48], title);
}

int undumpable(void) { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
"""


def hiding_library(test, folder):
    """HIDING, compiled by this machine's C compiler into `folder`."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        test.skipTest("this machine has no C compiler")
    write(os.path.join(folder, "hiding.c"), HIDING)
    library = os.path.join(folder, "hiding.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, os.path.join(folder, "hiding.c")],
                   check=True, timeout=120)
    return library


# A certificate and its key for an index on localhost, which no system trusts.
TLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls")


class Index:
    """A package index on 127.0.0.1, in a thread of the test's, of the files in `folder`: a page
    of links at /simple/NAME/ to each file whose name starts with NAME. It may ask a login of
    each request, and a proxy's login of each that comes through a proxy, which it is too, and
    serve over TLS. `on_request` runs as each request arrives, which waits for it."""

    def __init__(self, test, folder, login=None, proxy_login=None, tls=False, on_request=None):
        import http.server
        import socketserver
        import ssl
        import threading
        index = self

        # Python 3.6 has no http.server.ThreadingHTTPServer.
        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if on_request:
                    on_request()
                path = self.path.split("://", 1)[-1].partition("/")[2] if "://" in self.path \
                    else self.path.lstrip("/")
                if proxy_login and self.headers.get("Proxy-Authorization") != basic(proxy_login):
                    return self.answer(407, b"", {"Proxy-Authenticate": 'Basic realm="proxy"'})
                if login and self.headers.get("Authorization") != basic(login):
                    return self.answer(401, b"", {"WWW-Authenticate": 'Basic realm="index"'})
                index.asked.append(path)
                parts = path.strip("/").split("/")
                if parts[0] == "simple" and len(parts) == 2:
                    names = sorted(name for name in os.listdir(folder)
                                   if name.lower().replace("_", "-").startswith(parts[1] + "-"))
                    page = "".join('<a href="/files/{0}">{0}</a>\n'.format(name)
                                   for name in names)
                    return self.answer(200, page.encode(), {"Content-Type": "text/html"})
                if parts[0] == "files" and len(parts) == 2 and \
                        os.path.isfile(os.path.join(folder, parts[1])):
                    with open(os.path.join(folder, parts[1]), "rb") as file:
                        return self.answer(200, file.read(),
                                           {"Content-Type": "application/octet-stream"})
                self.answer(404, b"", {})

            def answer(self, status, body, headers):
                try:
                    self.send_response(status)
                    for name, value in dict(headers,
                                            **{"Content-Length": str(len(body))}).items():
                        self.send_header(name, value)
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    # A pip that was ended while the index held its request.
                    pass

            def log_message(self, *arguments):
                pass

        self.asked = []
        self.server = Server(("127.0.0.1", 0), Handler)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(TLS, "index.pem"),
                                    os.path.join(TLS, "index.key"))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.address = "127.0.0.1:{}".format(self.server.server_port)
        # By name over TLS, as some pips' network libraries check no certificate of an address.
        self.url = "https://localhost:{}/simple".format(self.server.server_port) if tls else \
            "http://{}/simple".format(self.address)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(thread.join, 10)
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)


def basic(login):
    return "Basic " + base64.b64encode(":".join(login).encode()).decode()


def end_session(process):
    """Whatever is left of the session that `process` leads, as a test that failed halfway
    leaves it."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


def command_lines():
    """The arguments of every process that runs now, as any user may read them."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(os.path.join("/proc", pid, "cmdline"), "rb") as file:
                    found.append(file.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    return found


def held_python(path, go):
    """A Python at `path` that starts only once the file `go` is there, or after a minute: a
    compile of the environment of `path` that runs until the test lets it go, which it may look
    at meanwhile, as the process is the same before and after the exec."""
    import shlex
    # Not through the link to the interpreter that venv made there.
    if os.path.lexists(path):
        os.remove(path)
    write(path, "#!/bin/sh\ni=0\nwhile [ ! -e {} ] && [ $i -lt 1200 ]; do\n    sleep 0.05\n"
                "    i=$((i + 1))\ndone\nexec {} \"$@\"\n".format(shlex.quote(go),
                                                             shlex.quote(sys.executable)))
    os.chmod(path, 0o755)


def children_running_from(folder):
    """This process's children that run a program in `folder`, by their command lines: not
    their own children, which a fork shows under the same command line until they exec."""
    prefix = os.fsencode(os.path.join(folder, ""))
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(os.path.join("/proc", pid, "cmdline"), "rb") as file:
                    words = file.read().split(b"\0")
                with open(os.path.join("/proc", pid, "stat"), "rb") as file:
                    parent = int(file.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent == os.getpid() and any(word.startswith(prefix) for word in words):
                found.append(int(pid))
    return found


def has_ended(pid):
    """Whether the process `pid` has ended: gone, or a zombie that its parent has yet to wait
    for, which this process waits for where it is its parent."""
    try:
        with open("/proc/{}/stat".format(pid), "rb") as file:
            state = file.read().rsplit(b")", 1)[1].split()[0]
    except (OSError, IndexError):
        return True
    if state != b"Z":
        return False
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    return True


def is_free(lock):
    """Whether no process holds the lock on the open file `lock`; if none does, this one then
    does."""
    import fcntl
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def wait_until(condition, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("{} did not hold in {} seconds".format(condition, limit))
        time.sleep(0.02)


def build_wheels():
    """The wheels that pip builds a project with, setuptools' and wheel's, of this system's or
    this Python's own, where it has them."""
    import glob
    import sysconfig
    found = {}
    folders = [sysconfig.get_config_var("WHEEL_PKG_DIR") or "",
               os.path.join(sysconfig.get_paths()["stdlib"], "ensurepip", "_bundled")]
    # Debian's, which it patched for its own Python.
    if sys.prefix == "/usr":
        folders.append("/usr/share/python-wheels")
    for folder in folders:
        for project in ("setuptools", "wheel"):
            for path in sorted(glob.glob(os.path.join(folder, project + "-*.whl"))):
                found.setdefault(project, path)
    return list(found.values()) if len(found) == 2 else []


def source_archive(folder, name, version):
    """A project's source archive, which pip builds with setuptools."""
    import io
    import tarfile
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "{}-{}.tar.gz".format(name, version))
    members = {"setup.py": "from setuptools import setup\nsetup(name={!r}, version={!r}, "
                           "py_modules=[{!r}])\n".format(name, version, name),
               name + ".py": "VALUE = {!r}\n".format(version),
               "PKG-INFO": "Metadata-Version: 1.0\nName: {}\nVersion: {}\n".format(name, version)}
    with tarfile.open(path, "w:gz") as archive:
        for member, text in sorted(members.items()):
            data = text.encode()
            info = tarfile.TarInfo("{}-{}/{}".format(name, version, member))
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path
