"""What pip reads for an install, as text that changes whenever any of it changes.

It reads text without regular expressions, whose module takes a fifth of a second start's own
time to import: only a line that names a variable needs them.
"""

import os

# pip's options that name a file or folder that it reads, by the kind of input each is.
NAMING = {"-r": "requirements", "--requirement": "requirements", "-c": "requirements",
          "--constraint": "requirements", "-f": "links", "--find-links": "links",
          "-e": "project", "--editable": "project"}
# What building a project in its own folder leaves there.
BUILT = ("__pycache__", "build", "dist")


def is_url(path):
    scheme, separator, _ = path.partition("://")
    return bool(separator and scheme[:1].isalpha() and
                all(c.isalnum() or c in "+.-" for c in scheme))


def is_input(name):
    """Whether a file or folder of a project is what a build reads, not what it leaves."""
    return not (name.startswith(".") or name in BUILT or name.endswith(".egg-info"))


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


def local_path(requirement):
    """The local file or folder that pip takes a requirement for, where it takes it for one
    rather than a name: without its extras and markers, which are not part of the path."""
    if "://" in requirement:
        return None
    ends = [requirement.find(mark) for mark in ";@[" if mark in requirement]
    path = requirement[:min(ends)].rstrip() if ends else requirement
    return path if "/" in path or path.startswith(".") else None


def tree(path):
    """Each file below a project's folder that a build reads, with what changes when it does."""
    for top, folders, files in os.walk(path):
        folders[:] = sorted(name for name in folders if is_input(name))
        for name in sorted(files):
            if is_input(name):
                yield os.path.relpath(os.path.join(top, name), path), os.stat(os.path.join(top, name))


def described(path):
    """A file or folder as it is now: its files' sizes and times, so that any change shows."""
    if is_url(path):
        # What it holds can change without a change here: only a change here is seen.
        return "not followed, as a URL: {}\n".format(path)
    path = path[len("file:"):] if path.startswith("file:") else path
    if not os.path.exists(path):
        return "{}: missing\n".format(path)
    if os.path.isdir(path):
        entries = tree(path)
    else:
        entries = [("", os.stat(path))]
    return "".join("{} {}: {} {} {}\n".format(path, name, info.st_size, info.st_mtime_ns,
                                               info.st_ctime_ns) for name, info in entries)


def inputs(requirements, pip_options):
    """All that pip reads for this install, as text that changes when any of it changes: every
    requirements file with its text, and every folder of wheels and local project with its
    files. Relative paths are taken as pip takes them: a file named in a requirements file
    beside that file, a folder of links beside it where it is there, a project from here."""
    seen = set()
    parts = []

    def add(kind, value, base):
        if kind == "requirements" and not is_url(value):
            read(os.path.join(base, value))
        elif kind == "links" and os.path.exists(os.path.join(base, value)):
            parts.append(described(os.path.join(base, value)))
        elif kind == "project":
            parts.append(described(local_path(value) or value))
        else:
            parts.append(described(value))

    def read(path):
        if os.path.realpath(path) in seen:
            return
        seen.add(os.path.realpath(path))
        with open(path, "rb") as file:
            text = file.read()
        parts.append("== {}\n".format(path))
        for line in logical_lines(text.decode("utf-8-sig", "replace")):
            parts.append(line + "\n")
            if line.startswith("-"):
                for kind, value in named_inputs(shell_words(line)):
                    add(kind, value, os.path.dirname(path))
                continue
            project = local_path(line.split()[0])
            if project:
                parts.append(described(project))

    for kind, value in named_inputs(pip_options):
        add(kind, value, ".")
    read(requirements)
    return "".join(parts)
