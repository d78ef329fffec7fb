"""The folder that pip runs in, where it builds a project of the application's own in a copy:
users may only read the application's folder, and a build leaves files in it."""

import contextlib
import errno
import os
import shutil
import tempfile

import messages
from inputs import BUILT_BY, is_input


def is_text(path):
    """Whether `path` is text to this Python: Python 3.6 in the C locale takes the bytes of a
    path that are not ASCII for surrogates, of which pip can make no URL."""
    return not any("\udc80" <= character <= "\udcff" for character in path)


@contextlib.contextmanager
def where_pip_builds(env, inputs):
    """The folder that pip runs in: the application's; or, where the requirements name projects
    of its own, which pip builds in their folders, a tree in the new environment that links to
    all that the application's holds, but for those projects, which it copies. A project
    installed in place (-e) stays where it is, and must be writable. Where the application's
    folder's path, or the environment's, is not text to this Python, pip runs in a whole copy
    of the application's folder in the temporary folder, for the install: it follows links to
    where they lead."""
    for source in inputs.of_kind("editable"):
        if not os.access(source.path, os.W_OK):
            raise messages.editable_unwritable(os.path.abspath(source.path))
    built = sorted({os.path.normpath(source.path) for source in inputs.of_kind("project")
                    if not os.path.isabs(source.path)})
    # A path that climbs out of the application's folder leads elsewhere from a copy of it.
    if any(not os.path.isabs(source.path) and os.path.normpath(source.path).startswith("..")
           for source in inputs.sources if source.kind != "url"):
        built = []
    if is_text(os.getcwd()) and is_text(env):
        if not built:
            yield "."
            return
        folder = os.path.join(env, "kit-building")
        linked(".", folder, built)
        try:
            yield folder
        finally:
            # What a build reads is the application's: the copies only take room. The links stay,
            # as an editable project installed through one names it.
            for path in built:
                shutil.rmtree(os.path.normpath(os.path.join(folder, path)), ignore_errors=True)
        return
    folder = os.path.join(tempfile.mkdtemp(prefix="kit-building-"), "app")
    try:
        # All of it: a folder of wheels may be named dist.
        copy_tree(".", folder, leftovers(".") if "." in built else None)
        yield folder
    finally:
        shutil.rmtree(os.path.dirname(folder), ignore_errors=True)


def linked(source, target, copied):
    """`target` as a tree of links to what `source` holds, but for the folders `copied`, relative
    to it, which it copies without what a build left in them."""
    if "." in copied:
        copy_tree(source, target, leftovers(source))
        return
    os.mkdir(target)
    for name in os.listdir(source):
        inside = [path[len(name) + 1:] for path in copied if path.startswith(name + os.sep)]
        if name in copied or inside:
            linked(os.path.join(source, name), os.path.join(target, name),
                   ["."] if name in copied else inside)
        else:
            os.symlink(os.path.abspath(os.path.join(source, name)), os.path.join(target, name))


def copy_tree(source, target, ignore):
    """shutil.copytree, which gathers the errors of its files into one: a full disk is told as
    one."""
    try:
        shutil.copytree(source, target, symlinks=True, ignore=ignore)
    except shutil.Error as error:
        for _, _, why in error.args[0]:
            for number in (errno.ENOSPC, errno.EDQUOT):
                if "[Errno {}]".format(number) in str(why):
                    raise OSError(number, os.strerror(number))
        raise


def leftovers(project):
    """What shutil.copytree leaves out of a project: what a build left in it."""
    def ignored(folder, names):
        beside = os.path.samefile(folder, project) or any(name in names for name in BUILT_BY)
        return [name for name in names if not is_input(name, beside)]
    return ignored
