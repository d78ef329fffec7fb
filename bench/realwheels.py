"""Wheels of a real application's size, for the benchmark of the setup kit, made from the packages
that Debian installed for this machine's Python:

    python3 realwheels.py OUT NAME...               a wheel in OUT for each package or module NAME
                                                    of Debian's, and its requirement on stdout
    python3 realwheels.py --renumber WHEEL VERSION OUT   WHEEL again, as VERSION, in OUT

Debian's folders hold what a wheel would install, less a wheel's own record; its extension
modules are built for this machine, which is all that a benchmark on it needs. The standard
library only.
"""

import base64
import hashlib
import importlib.metadata
import os
import re
import sys
import zipfile

SITE = "/usr/lib/python3/dist-packages"
WHEEL = "Wheel-Version: 1.0\nGenerator: realwheels\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def write_wheel(out, name, version, files):
    """A wheel of `files`, (name in the wheel, content) pairs, with its dist-info: pip checks
    each file against RECORD as it installs it."""
    info = "{}-{}.dist-info/".format(name, version)
    files = list(files) + [
        (info + "METADATA", "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(
            name, version).encode()),
        (info + "WHEEL", WHEEL.encode())]
    record = "".join("{},{},{}\n".format(path, digest(data), len(data)) for path, data in files)
    files.append((info + "RECORD", (record + info + "RECORD,,\n").encode()))
    path = os.path.join(out, "{}-{}-py3-none-any.whl".format(name, version))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name_in_wheel, data in files:
            wheel.writestr(name_in_wheel, data)
    return path


def installed(top):
    """The files of package or module `top` as Debian installed it, without what Python
    compiled: a folder's links are followed, as Debian links babel's locale data in."""
    path = os.path.join(SITE, top)
    if os.path.isfile(path):
        yield top, path
        return
    for folder, folders, names in os.walk(path, followlinks=True):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        for name in sorted(names):
            if not name.endswith(".pyc"):
                full = os.path.join(folder, name)
                yield os.path.relpath(full, SITE), full


def version_of(distribution, top):
    """The version that a package's metadata gives; where Debian's says 0.0.0, as mpmath's
    does, the one in its source."""
    version = importlib.metadata.version(distribution)
    if version != "0.0.0":
        return version
    with open(os.path.join(SITE, top, "__init__.py"), encoding="utf-8") as source:
        found = re.search(r"^__version__ = ['\"]([^'\"]+)['\"]", source.read(), re.M)
    if not found:
        sys.exit("realwheels: no version for {}".format(top))
    return found.group(1)


def from_debian(out, tops):
    owners = importlib.metadata.packages_distributions()
    for top in tops:
        module = top[:-len(".py")] if top.endswith(".py") else top
        # sympy's metadata is a single file, which names none of its modules.
        distribution = owners.get(module, [module])[0]
        name = importlib.metadata.metadata(distribution)["Name"].replace("-", "_")
        version = version_of(distribution, top)
        files = []
        for in_wheel, path in installed(top):
            with open(path, "rb") as file:
                files.append((in_wheel, file.read()))
        write_wheel(out, name, version, files)
        print("{}=={}".format(name, version))


def renumbered(path, version, out):
    """The wheel at `path` as `version`: its dist-info renamed, its metadata's version and its
    package's __version__ changed."""
    with zipfile.ZipFile(path) as wheel:
        infos = [info.filename for info in wheel.infolist() if ".dist-info/" in info.filename]
        old_info = infos[0].split("/")[0]
        name, old = old_info[:-len(".dist-info")].rsplit("-", 1)
        files = [(entry, wheel.read(entry)) for entry in wheel.namelist()
                 if not entry.startswith(old_info + "/")]
    said = "__version__ = \"{}\"".format(old).encode()
    if not any(entry.endswith("/__init__.py") and said in data for entry, data in files):
        sys.exit("realwheels: {} says its version nowhere as {}".format(path, said.decode()))
    files = [(entry, data.replace(said, "__version__ = \"{}\"".format(version).encode())
              if entry.endswith("/__init__.py") else data) for entry, data in files]
    return write_wheel(out, name, version, files)


def main():
    if sys.argv[1:2] == ["--renumber"]:
        path, version, out = sys.argv[2:5]
        renumbered(path, version, out)
    else:
        os.makedirs(sys.argv[1], exist_ok=True)
        from_debian(sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    main()
