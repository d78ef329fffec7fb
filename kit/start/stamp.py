"""An environment's stamp: what it was made from, where, and with which Python; and how the kit's
files hold text."""

import os

# How the kit's own files hold text: paths as their bytes are, whatever the locale.
TEXT = {"encoding": "utf-8", "errors": "surrogateescape"}
STAMP = "kit-stamp.txt"
MADE_WITH = "made with "


def on_disk(text):
    """A path read as UTF-8 text, as the file system's functions take it: Python 3.6 in the C
    locale takes a path's bytes that are not ASCII for surrogates."""
    return os.fsdecode(text.encode(**TEXT))


def wanted(inputs, pip_source, program, version):
    """The stamp of an environment made from `inputs` with the options `pip_source` by the
    interpreter `program` of `version`, but for where it is: text that changes whenever any
    of it changes. A requirements file counts by its lines, so that a comment is no change."""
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
            parts += ["{} {} {}: {} {} {}\n".format(source.kind, source.path, *file)
                      for file in source.files]
    parts.append("pip options: {}\n{}{} {}\n".format(" ".join(pip_source), MADE_WITH, program,
                                                      version))
    return "".join(parts)


def stamp(env, wanted):
    """What `env`'s stamp holds, made where it is from what `wanted` describes."""
    return (wanted + "made at {}\n".format(env)).encode(**TEXT)


def is_stamped(env, wanted):
    """Whether `env` was made from what `wanted` describes, where it is."""
    try:
        with open(os.path.join(env, STAMP), "rb") as file:
            return file.read() == stamp(env, wanted)
    except OSError:
        return False


def write_stamp(env, wanted):
    with open(os.path.join(env, STAMP), "wb") as file:
        file.write(stamp(env, wanted))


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
