"""What the files that pip read held when an environment was made, by their hashes: taken by the
make, and compared only at a start that finds other times in the stamp, so that a new copy of the
same files is no change. Apart from the stamp's module, as every module is compiled at every
start."""

import os

from stamp import STAMP, stamp

CONTENT = "kit-content.txt"
# A file's hash where it could not be read: pip could not read it either.
NOT_READ = "not read"


def hash_of(path):
    """A file's SHA-256: hashlib has it in every Python, and no file can be made to match
    another."""
    import hashlib
    hashed = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                hashed.update(block)
    except OSError:
        return NOT_READ
    return hashed.hexdigest()


def hash_once(wanted, path):
    """Once a start: the check of each environment and the make share what they read."""
    if path not in wanted.taken:
        wanted.taken[path] = hash_of(path)
    return wanted.taken[path]


def hashes(wanted):
    """The hash of each file that `wanted` names, in its order."""
    return [hash_once(wanted, path) for path in wanted.by_size()[1]]


def write_record(env, wanted, hashed):
    """The record before the stamp: a stamp without one counts by its times alone."""
    with open(os.path.join(env, CONTENT), "wb") as file:
        file.write(stamp(env, wanted.by_size()[0]) +
                   "".join(line + "\n" for line in hashed).encode())


def is_the_same(env, wanted, made):
    """Whether what `env` was made from held what the files that `wanted` names hold, where the
    stamp found other times; if so the stamp takes `made`, their new times, so that the next
    start looks at times alone again. An environment without a record, made by an earlier kit,
    counts by its times alone: what its files held is unknown."""
    try:
        with open(os.path.join(env, CONTENT), "rb") as file:
            recorded = file.read()
    except OSError:
        return False
    if not holds(recorded, env, wanted):
        return False
    rewrite(os.path.join(env, STAMP), made)
    return True


def holds(recorded, env, wanted):
    """Whether `recorded` is what `wanted` describes: by each file's name and size, and only where
    they are all the same, file by file until one differs, by their hashes."""
    text, files = wanted.by_size()
    shape = stamp(env, text)
    if not recorded.startswith(shape):
        return False
    hashed = recorded[len(shape):].split(b"\n")[:-1]
    # A record cut short, as by a crash before all of it reached the disk, holds fewer.
    if len(hashed) != len(files):
        return False
    return all(hash_once(wanted, path).encode() == line for path, line in zip(files, hashed))


def rewrite(path, data):
    """`path` holding `data`, replaced in one step: a start of another machine may read it
    meanwhile. Where it cannot be written the next start compares the content again."""
    import tempfile
    try:
        handle, part = tempfile.mkstemp(prefix=".kit-stamp.", dir=os.path.dirname(path))
        try:
            with os.fdopen(handle, "wb") as file:
                file.write(data)
            os.replace(part, path)
        except BaseException:
            os.unlink(part)
            raise
    except OSError:
        pass
