"""What pip reads for an install, read once at a start: the requirements' lines as pip reads them,
and each file and folder that pip may read, with its files' sizes and times.

It reads text without regular expressions, whose module takes a fifth of a second start's own
time to import: only a line that names a variable, or the file's encoding, needs them.
"""

import codecs
import itertools
import os

from stamp import on_disk

# pip's options that name a file or folder that it reads, by the kind of input each is.
NAMING = {"-r": "requirements", "--requirement": "requirements", "-c": "constraints",
          "--constraint": "constraints", "-f": "links", "--find-links": "links",
          "-e": "editable", "--editable": "editable"}
# pip's options that choose between a project's wheels and its source, which an author who sets
# one chose.
FORMATS = ("--no-binary", "--only-binary", "--prefer-binary")
# What building a project leaves beside the files that it is built by; elsewhere, folders of
# these names are a package's own.
BUILT = ("build", "dist")
BUILT_BY = ("pyproject.toml", "setup.py")
# The endings by which pip takes a name for an archive's file.
ARCHIVES = (".whl", ".zip", ".tar.gz", ".tgz", ".tar", ".tar.bz2", ".tbz", ".tar.xz", ".txz",
            ".tlz", ".tar.lz", ".tar.lzma")
# The marks that a file of Unicode text may start with: UTF-32's before UTF-16's, which start
# them.
BOMS = [(codecs.BOM_UTF8, "utf-8"), (codecs.BOM_UTF32_LE, "utf-32-le"),
        (codecs.BOM_UTF32_BE, "utf-32-be"), (codecs.BOM_UTF16_LE, "utf-16-le"),
        (codecs.BOM_UTF16_BE, "utf-16-be")]


class Line:
    """A line of a requirements file as pip reads it; `constraint` where a -c named the file."""

    def __init__(self, file, text, constraint):
        self.file = file
        self.text = text
        self.constraint = constraint


class Source:
    """A file or folder that pip reads, or a URL. `kind` is what it is to pip: "requirements"
    (a requirements or constraints file), "links" (a folder of wheels and archives), "project"
    (a folder that it builds), "editable" (one that it installs in place), "archive" (a wheel or
    source archive that a requirement names), or "url", which the kit cannot follow. `files` is
    each file of it that pip may read, as (its path within it, "" for the file itself, its size,
    mtime_ns and ctime_ns), or None where it is missing."""

    def __init__(self, kind, path, files=None):
        self.kind = kind
        self.path = path
        self.files = files


class Inputs:
    """All that pip reads for one install, in the order it reads them. Relative paths are taken
    as pip takes them: a file named in a requirements file beside that file, a folder of links
    beside it where it is there, a project from here; and a file: URL's path from here."""

    def __init__(self, requirements):
        # The requirements file that the settings name.
        self.requirements = requirements
        self.lines = []
        self.sources = []
        # Whether the author's source has pip build: a local project or a source archive, or
        # an option that chooses between wheels and sources.
        self.builds = False

    @classmethod
    def read(cls, requirements, pip_source):
        """What pip reads for `requirements` with the options `pip_source`; OSError where a
        requirements file cannot be read."""
        inputs = cls(requirements)
        inputs.builds = chooses_formats(pip_source)
        seen = set()
        for kind, value in named_inputs(pip_source):
            inputs.add(kind, value, ".", seen)
        inputs.read_requirements(requirements, False, seen)
        return inputs

    def option_words(self):
        """The words of the requirements' lines of options, in the order that pip reads them."""
        return [word for line in self.lines if line.text.startswith("-")
                for word in shell_words(line.text)]

    def of_kind(self, *kinds):
        return [source for source in self.sources if source.kind in kinds]

    def wheel_folders(self):
        """The folders of wheels that pip reads, from the settings and the requirements."""
        return [source.path for source in self.of_kind("links") if source.files is not None]

    def add(self, kind, value, base, seen):
        path = local(value, base)
        if path is None:
            # What it holds can change without a change here.
            self.sources.append(Source("url", value))
        elif kind in ("requirements", "constraints"):
            self.read_requirements(path, kind == "constraints", seen)
        elif kind == "links":
            if not os.path.exists(path):
                # pip looks for it from here where it is not beside the requirements file.
                path = local(value)
            self.sources.append(Source("links", path, listing(path)))
        else:
            self.add_project(kind, without_extras(value))

    def add_project(self, kind, value):
        """A project that a requirement names by its folder, or an archive by its file."""
        path = local(value)
        if not value.split("#")[0].split("?")[0].endswith(".whl"):
            self.builds = True
        if path is None:
            self.sources.append(Source("url", value))
        elif os.path.isdir(path):
            self.sources.append(Source(kind, path, list(tree(path))))
        else:
            self.sources.append(Source("archive", path, listing(path)))

    def read_requirements(self, path, constraint, seen):
        if os.path.realpath(path) in seen:
            return
        seen.add(os.path.realpath(path))
        with open(path, "rb") as file:
            text = file.read()
            info = os.fstat(file.fileno())
        self.sources.append(Source("requirements", path, [entry("", info)]))
        for line in logical_lines(decoded(text)):
            self.lines.append(Line(path, line, constraint))
            if line.startswith("-"):
                words = shell_words(line)
                self.builds = self.builds or chooses_formats(words)
                for kind, value in named_inputs(words):
                    self.add(kind, value, os.path.dirname(path), seen)
                continue
            named = location(line)
            if named:
                self.add_project("project", named)


def entry(name, info):
    return name, info.st_size, info.st_mtime_ns, info.st_ctime_ns


def listing(path):
    """A folder of links' files, or a file as one, as they are now; None where it is missing."""
    if not os.path.exists(path):
        return None
    if os.path.isdir(path):
        return list(tree(path))
    return [entry("", os.stat(path))]


def is_url(path):
    scheme, separator, _ = path.partition("://")
    return bool(separator and scheme[:1].isalpha() and
                all(c.isalnum() or c in "+.-" for c in scheme))


def looks_like_path(name):
    """Whether pip takes `name` for a path rather than a project's name."""
    return "/" in name or name.startswith(".")


def unquoted(text):
    """`text` with each %XX the byte that it stands for, as a path."""
    pieces = text.split("%")
    data = bytearray(pieces[0].encode())
    for piece in pieces[1:]:
        escape = piece[:2]
        if len(escape) == 2 and all(c in "0123456789abcdefABCDEF" for c in escape):
            data += bytes([int(escape, 16)]) + piece[2:].encode()
        else:
            data += b"%" + piece.encode()
    return os.fsdecode(bytes(data))


def file_path(url):
    """The path that a file: URL names, or None where it names another machine's."""
    path = url[len("file:"):].split("#")[0].split("?")[0]
    if path.startswith("//"):
        host, slash, rest = path[2:].partition("/")
        if host not in ("", "localhost"):
            return None
        path = slash + rest
    return unquoted(path)


def local(value, base=""):
    """The file or folder that `value` names, from `base`, but for a file: URL, which pip takes
    from here; or None for a URL that names what can change without a change here."""
    if value[:5].lower() == "file:":
        return file_path(value)
    return None if is_url(value) else os.path.join(base, on_disk(value))


def is_input(name, beside_build_files):
    """Whether a file or folder of a project is what a build reads, not what it leaves."""
    return not (name.startswith(".") or name == "__pycache__" or name.endswith(".egg-info") or
                beside_build_files and name in BUILT)


def without_comment(line):
    """A line without its comment, which starts at a # at its start or after white space."""
    for i, character in enumerate(line):
        if character == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


def with_variables(line):
    """${NAME} replaced by the variable's value, where it has one."""
    if "${" not in line:
        return line
    import re
    return re.sub(r"\$\{([A-Z0-9_]+)\}",
                  lambda name: os.environ.get(name.group(1)) or name.group(0), line)


def declared_encoding(data):
    """The encoding that a coding comment in the first two lines names, as pip reads one, or
    UTF-8 where none names one that Python knows."""
    for line in data.split(b"\n")[:2]:
        if line.startswith(b"#") and b"coding" in line:
            import re
            declared = re.search(rb"coding[:=]\s*([-\w.]+)", line)
            if declared:
                try:
                    return codecs.lookup(declared.group(1).decode("ascii")).name
                except LookupError:
                    break
    return "utf-8"


def decoded(data):
    """A requirements file's text, decoded as pip decodes it: by the mark that it starts with,
    else as its coding comment says."""
    for bom, encoding in BOMS:
        if data.startswith(bom):
            return data[len(bom):].decode(encoding, "replace")
    return data.decode(declared_encoding(data), "replace")


def logical_lines(text):
    """The lines of a requirements file as pip reads them: a line that ends in a backslash goes
    on in the next unless it is a comment, comments go, and ${NAME} is the variable's value."""
    held = []
    for line in text.splitlines() + [""]:
        comment = line.lstrip().startswith("#")
        if line.endswith("\\") and not comment:
            held.append(line[:-1])
            continue
        if comment:
            line = ""
        line = without_comment("".join(held) + line).strip()
        held = []
        if line:
            yield with_variables(line)


def shell_words(line):
    """A line of options split as pip splits it, as a shell does."""
    import shlex
    try:
        return shlex.split(line)
    except ValueError:
        return line.split()


def named_inputs(words):
    """(kind, value) for each file or folder that pip's options among `words` name, as pip reads
    options: `-r FILE`, `-rFILE`, `--requirement=FILE`."""
    for i, word in enumerate(words):
        option, equals, value = word.partition("=")
        if word.startswith("--") and equals and option in NAMING:
            yield NAMING[option], value
        elif word in NAMING and i + 1 < len(words):
            yield NAMING[word], words[i + 1]
        elif word[:2] in NAMING and len(word) > 2 and not word.startswith("--"):
            yield NAMING[word[:2]], word[2:]


def chooses_formats(words):
    return any(word.split("=")[0] in FORMATS for word in words)


def settings_wheel_folders(pip_source):
    """The folders of wheels that the settings name with --find-links or -f, where they are."""
    return [path for path in (local(value) for kind, value in named_inputs(pip_source)
                              if kind == "links") if path and os.path.isdir(path)]


def without_extras(path):
    """A project's path or URL without the [extras] at its end, which are not part of it."""
    return path[:path.rindex("[")] if path.endswith("]") and "[" in path else path


def location(line):
    """The URL, or the local file or folder, that a requirement line has pip install from, where
    it names one rather than a project to look for: without its extras, its markers and the
    options that follow, which are not part of it."""
    requirement = " ".join(itertools.takewhile(lambda word: not word.startswith("-"),
                                               line.split()))
    # A URL's markers follow "; ".
    first = requirement.split()[0].rstrip(";")
    if is_url(first):
        return first
    name, at, reference = requirement.partition("@")
    if at and not looks_like_path(name):
        # name @ URL, which ends at white space.
        url = (reference.split() or [""])[0]
        return url if is_url(url) else None
    ends = [requirement.find(mark) for mark in ";@[" if mark in requirement]
    path = requirement[:min(ends)].rstrip() if ends else requirement
    return path if looks_like_path(path) or path.lower().endswith(ARCHIVES) else None


def tree(path):
    """Each file below a folder that pip reads, but what a build leaves in it, as it is now."""
    for top, folders, files in os.walk(path):
        beside = top == path or any(name in files for name in BUILT_BY)
        folders[:] = sorted(name for name in folders if is_input(name, beside))
        for name in sorted(files):
            if is_input(name, beside):
                file = os.path.join(top, name)
                yield entry(os.path.relpath(file, path), os.stat(file))
