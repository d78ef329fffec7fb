"""What pip reads for an install, as text that changes whenever any of it changes.

It reads text without regular expressions, whose module takes a fifth of a second start's own
time to import: only a line that names a variable, or the file's encoding, needs them.
"""

import codecs
import itertools
import os

from stamp import on_disk

# pip's options that name a file or folder that it reads, by the kind of input each is.
NAMING = {"-r": "requirements", "--requirement": "requirements", "-c": "requirements",
          "--constraint": "requirements", "-f": "links", "--find-links": "links",
          "-e": "project", "--editable": "project"}
# What building a project leaves beside the files that it is built by; elsewhere, folders of
# these names are a package's own.
BUILT = ("build", "dist")
BUILT_BY = ("pyproject.toml", "setup.py")
# How the text names what pip reads that cannot be looked at here.
NOT_FOLLOWED = "not followed, as a URL: "
# The endings by which pip takes a name for an archive's file.
ARCHIVES = (".whl", ".zip", ".tar.gz", ".tgz", ".tar", ".tar.bz2", ".tbz", ".tar.xz", ".txz",
            ".tlz", ".tar.lz", ".tar.lzma")
# The marks that a file of Unicode text may start with: UTF-32's before UTF-16's, which start
# them.
BOMS = [(codecs.BOM_UTF8, "utf-8"), (codecs.BOM_UTF32_LE, "utf-32-le"),
        (codecs.BOM_UTF32_BE, "utf-32-be"), (codecs.BOM_UTF16_LE, "utf-16-le"),
        (codecs.BOM_UTF16_BE, "utf-16-be")]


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


def named_inputs(words, naming=NAMING):
    """(kind, value) for each file or folder that pip's options among `words` name, of those
    that `naming` gives a kind, as pip reads options: `-r FILE`, `-rFILE`,
    `--requirement=FILE`."""
    for i, word in enumerate(words):
        option, equals, value = word.partition("=")
        if word.startswith("--") and equals and option in naming:
            yield naming[option], value
        elif word in naming and i + 1 < len(words):
            yield naming[word], words[i + 1]
        elif word[:2] in naming and len(word) > 2 and not word.startswith("--"):
            yield naming[word[:2]], word[2:]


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
    """Each file below a project's folder that a build reads, with what changes when it does."""
    for top, folders, files in os.walk(path):
        beside = top == path or any(name in files for name in BUILT_BY)
        folders[:] = sorted(name for name in folders if is_input(name, beside))
        for name in sorted(files):
            if is_input(name, beside):
                file = os.path.join(top, name)
                yield os.path.relpath(file, path), os.stat(file)


def described(value):
    """A file or folder as it is now: its files' sizes and times, so that any change shows."""
    path = local(value)
    if path is None:
        # What it holds can change without a change here: only a change here is seen.
        return NOT_FOLLOWED + value + "\n"
    if not os.path.exists(path):
        return "{}: missing\n".format(path)
    if os.path.isdir(path):
        entries = tree(path)
    else:
        entries = [("", os.stat(path))]
    return "".join("{} {}: {} {} {}\n".format(path, name, info.st_size, info.st_mtime_ns,
                                               info.st_ctime_ns) for name, info in entries)


def inputs(requirements, pip_options, followed=None):
    """All that pip reads for this install, as text that changes when any of it changes: every
    requirements file with its text, and every folder of wheels and local project with its
    files. Relative paths are taken as pip takes them: a file named in a requirements file
    beside that file, a folder of links beside it where it is there, a project from here; and
    a file: URL's path from here. Each local path is added to `followed` with its kind:
    "requirements", "links", "project", "editable" (installed in place, -e) or "file"."""
    seen = set()
    parts = []

    def add(kind, value, base):
        path = local(value, base)
        if kind == "requirements" and path:
            read(path)
        elif kind == "links" and path and os.path.exists(path):
            parts.append(described(path))
            found(path, "links")
        elif kind == "project":
            parts.append(described(without_extras(value)))
            found(local(without_extras(value)), "editable")
        else:
            parts.append(described(value))

    def read(path):
        if os.path.realpath(path) in seen:
            return
        seen.add(os.path.realpath(path))
        found(path, "requirements")
        with open(path, "rb") as file:
            text = file.read()
        parts.append("== {}\n".format(path))
        for line in logical_lines(decoded(text)):
            parts.append(line + "\n")
            if line.startswith("-"):
                for kind, value in named_inputs(shell_words(line)):
                    add(kind, value, os.path.dirname(path))
                continue
            named = location(line)
            if named:
                parts.append(described(named))
                found(local(named), "project")

    def found(path, kind):
        if followed is not None and path:
            is_project = kind in ("project", "editable")
            followed.append((path, kind if os.path.isdir(path) or not is_project else "file"))

    for kind, value in named_inputs(pip_options):
        add(kind, value, ".")
    read(requirements)
    return "".join(parts)
