"""An environment's stamp: what it was made from, where, and with which Python; and how the kit's
files hold text."""

import os

# How the kit's own files hold text: paths as their bytes are, whatever the locale.
TEXT = {"encoding": "utf-8", "errors": "surrogateescape"}
STAMP = "kit-stamp.txt"
MADE_WITH = "made with "


class Wanted:
    """What an environment is to be made from: `text` names each file that pip reads by its size
    and times, as every start compares it; where they differ, `by_size()` names each by its size
    alone, beside the files whose content then counts, in its order."""

    def __init__(self, text, by_size):
        self.text = text
        self.made_by_size = by_size
        self.sized = None
        # Each file's hash, once taken.
        self.taken = {}

    def by_size(self):
        """The text and the files, made once, at a start that needs them."""
        if self.sized is None:
            self.sized = self.made_by_size()
        return self.sized


def on_disk(text):
    """A path read as UTF-8 text, as the file system's functions take it: Python 3.6 in the C
    locale takes a path's bytes that are not ASCII for surrogates."""
    return os.fsdecode(text.encode(**TEXT))


def wanted(inputs, pip_source, program, version):
    """What an environment made from `inputs` with the options `pip_source` by the interpreter
    `program` of `version` is made from, but for where it is: texts that change whenever any of
    it changes."""
    def by_times(source):
        return ["{} {} {}: {} {} {}\n".format(source.kind, source.path, *file)
                for file in source.files]

    def by_size():
        files = []

        def sized(source):
            files.extend(os.path.join(source.path, file[0]) if file[0] else source.path
                         for file in source.files)
            return ["{} {} {}: {}\n".format(source.kind, source.path, *file[:2])
                    for file in source.files]
        return described(inputs, pip_source, program, version, sized), files
    return Wanted(described(inputs, pip_source, program, version, by_times), by_size)


def described(inputs, pip_source, program, version, of_files):
    """The text of what pip reads, with `of_files` the lines of a source's files. A requirements
    file counts by its lines, so that a comment is no change."""
    parts = []
    for source in inputs.sources:
        if source.kind == "requirements":
            parts.append("== {}\n".format(source.path))
            parts += [line.text + "\n" for line in inputs.lines if line.file == source.path]
        elif source.kind == "url":
            # What it holds can change without a change here: only a change here is seen.
            parts.append("url {}: not followed\n".format(source.path))
        elif source.files is None:
            parts.append("{} {}: missing\n".format(source.kind, source.path))
        else:
            parts += of_files(source)
    parts.append("pip options: {}\n{}{} {}\n".format(" ".join(pip_source), MADE_WITH, program,
                                                      version))
    return "".join(parts)


def stamp(env, text):
    """What `env`'s stamp holds, made where it is from what `text` describes."""
    return (text + "made at {}\n".format(env)).encode(**TEXT)


def is_stamped(env, wanted):
    """Whether `env` was made from what `wanted` describes, where it is: by each file's times, or
    where any differ by what the files hold."""
    made = stamp(env, wanted.text)
    try:
        with open(os.path.join(env, STAMP), "rb") as file:
            if file.read() == made:
                return True
    except OSError:
        return False
    import content
    return content.is_the_same(env, wanted, made)


def write_stamp(env, wanted):
    with open(os.path.join(env, STAMP), "wb") as file:
        file.write(stamp(env, wanted.text))


def made_by(env):
    """The program of the interpreter that made `env`, by its stamp; None where it has none."""
    try:
        with open(os.path.join(env, STAMP), "rb") as file:
            for line in file:
                if line.startswith(MADE_WITH.encode()):
                    return os.fsdecode(line[len(MADE_WITH):].rsplit(b" ", 1)[0])
    except OSError:
        pass
    return None
