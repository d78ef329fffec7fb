"""What run.sh has the application's Python run, and whether the folder or the wheels that pip
picks provide it."""

import os
import re

from wheels import metadata
from wording import described


def application_target(words):
    """What `python WORDS` runs, as Python reads its options: ("module", NAME), ("file",
    PATH), ("command", None), or (None, None)."""
    index = 0
    while index < len(words):
        word_ = words[index]
        if word_ == "--":
            return ("file", words[index + 1]) if index + 1 < len(words) else (None, None)
        if word_ == "-":
            return None, None
        if not word_.startswith("-"):
            return "file", word_
        if not word_.startswith("--"):
            for position, letter in enumerate(word_[1:], 1):
                if letter in "mcWX":
                    argument = word_[position + 1:]
                    if not argument:
                        index += 1
                        argument = words[index] if index < len(words) else ""
                    if letter == "m":
                        return "module", argument
                    if letter == "c":
                        return "command", None
                    break
        index += 1
    return None, None


def local_application(settings):
    """What the application's folder holds of the application itself: a start runs it from
    there, with the folder on Python's path for a module."""
    kind, name = application_target(settings.words("application"))
    if kind == "file":
        return [name] if os.path.exists(name) else []
    if kind == "module" and name:
        top = name.split(".")[0]
        return [path for path in (top, top + ".py") if os.path.exists(path)]
    return []


def held_as(names, module):
    """How files, by their paths with slashes, hold `module`: "module"; "package" with a
    __main__, which -m runs; "bare", a package without one; or None."""
    path = module.replace(".", "/")
    if path + "/__main__.py" in names:
        return "package"
    if path + ".py" in names or any(name.startswith(path + ".") and name.endswith(".so")
                                    for name in names):
        return "module"
    if any(name.startswith(path + "/") for name in names):
        return "bare"
    return None


def installed_files(wheel):
    """A wheel's files as pip installs them: those of its .data's purelib and platlib too."""
    _, names = metadata(wheel.path)
    found = set()
    for name in names:
        pieces = name.split("/")
        if len(pieces) > 2 and pieces[0].endswith(".data") and pieces[1] in ("purelib", "platlib"):
            name = "/".join(pieces[2:])
        found.add(name)
    return found


def files_below(base, top):
    """The files of `base`'s `top` and its `top`.py, by their paths from `base`."""
    found = set()
    if os.path.isfile(os.path.join(base, top + ".py")):
        found.add(top + ".py")
    for folder, _, files in os.walk(os.path.join(base, top)):
        found.update(os.path.relpath(os.path.join(folder, name), base).replace(os.sep, "/")
                     for name in files)
    return found


def check_application(findings, settings, resolution, versions, arches, projects):
    kind, name = application_target(settings.words("application"))
    words = settings.word("application")
    if kind is None:
        findings.fault("run.sh sets application to ({}), which names neither a module (-m NAME) "
                       "nor a file for Python to run: every start fails. Set it as the kit "
                       "has it, application=(-u -m your_module).".format(words))
        return
    if kind == "file" and not os.path.isfile(name):
        findings.fault("run.sh has the application run the file {} ({}), which the folder "
                       "lacks: every start fails. Put it in the folder, or name the module "
                       "that your package provides: application=(-u -m NAME).".format(
                           name, words))
    if kind != "module":
        return
    if not re.match(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*$", name):
        findings.fault("run.sh has the application run the module '{}' ({}), which is no "
                       "module's name: every start fails. Name the module that your package "
                       "provides: application=(-u -m NAME).".format(name, words))
        return
    top = name.split(".")[0]
    here = held_as(files_below(".", top), name)
    for project in projects:
        for base in (project, os.path.join(project, "src")):
            here = here or held_as(files_below(base, top), name)
    missing, bare = set(), set()
    for target, outcome in resolution.outcomes.items():
        if not outcome.ok:
            continue
        found = here
        for wheel in outcome.wheels:
            if found in ("module", "package"):
                break
            found = held_as(installed_files(wheel), name) or found
        if found is None:
            missing.add(target)
        elif found == "bare":
            bare.add(target)
    resolved = {target for target, outcome in resolution.outcomes.items() if outcome.ok}

    def where(targets):
        return "" if targets == resolved else " " + described(targets, versions, arches)
    if missing:
        findings.fault("run.sh has the application run the module {} ({}), which neither what "
                       "the requirements install{} nor the application's folder provides: "
                       "every start fails once the install is done. Name the module that your "
                       "package provides, or require the package that provides {} in {}."
                       .format(name, words, where(missing), name,
                               settings.word("requirements")))
    if bare:
        findings.fault("run.sh has the application run {} ({}), a package without a __main__ "
                       "module, which Python cannot run{}: every start fails. Add "
                       "{}/__main__.py to the package, or name the module to run.".format(
                           name, words, where(bare), name.replace(".", "/")))
