"""kit/check's entry: the author's check of an application's folder before it ships, which the
start never runs. It checks whether every user's start will find what it reads, and whether pip
installs the requirements for each Python version and architecture that users have, judging the
folder with the folder's own kit. It prints one line for each finding, with its fix, and a last
line that sums them up; it ends with 1 where a user's start would fail, with 2 where it cannot
check, else with 0. It changes nothing, but for the pins that --write-pins writes.

Run as `python3 -I -S -B check.py [OPTION...] [FOLDER]`, on Python 3.6 or later.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

# Run as a program in isolated mode, whose path leaves out its own folder; the start's modules,
# which judge as a start does, are beside it.
KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(KIT, "author"), os.path.join(KIT, "start")]

import own_kit  # noqa: E402
import pinning  # noqa: E402
from application import check_application  # noqa: E402
from compiling import processors  # noqa: E402
from findings import CheckFailed, Findings  # noqa: E402
from inputs import Inputs, local, named_inputs  # noqa: E402
from install_findings import check_markers, check_old_pips, check_resolution  # noqa: E402
from line_ends import check_line_ends  # noqa: E402
from messages import say  # noqa: E402
from reads import check_licences, check_readable, what_starts_read  # noqa: E402
from releases import version_of  # noqa: E402
from resolving import resolve_targets  # noqa: E402
from runners import find_runners  # noqa: E402
from wheels import ARCHES, NEWEST, OLDEST  # noqa: E402
from wording import dotted, listed, plural, version_runs  # noqa: E402


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog="kit/check", description="Checks an application's folder before it ships: that "
        "every user's start can read what it needs, and that pip installs the requirements on "
        "each Python version and architecture that users have. Ends with 1 where some user's "
        "start would fail.")
    parser.add_argument("folder", nargs="?", default=os.path.dirname(KIT), metavar="FOLDER",
                        help="the application's folder, where run.sh is; by default, the one "
                        "that holds this kit")
    parser.add_argument("--python", action="append", default=[], metavar="X.Y",
                        help="check this Python version only; repeat it for more")
    parser.add_argument("--arch", action="append", default=[], choices=ARCHES,
                        help="check this architecture only; repeat it for more")
    parser.add_argument("--with-python", action="append", default=[], metavar="PATH",
                        help="resolve with this Python too, which checks its version's markers")
    parser.add_argument("--write-pins", action="store_true",
                        help="write the pins that pip resolved into the requirements file")
    options = parser.parse_args(argv)
    for text in options.python:
        if not re.match(r"3\.\d+$", text) or version_of(text) < OLDEST:
            parser.error("--python takes a version from {} on, as X.Y: not '{}'".format(
                dotted(OLDEST), text))
    return options


def main(argv):
    options = arguments(argv)
    started = time.monotonic()
    folder = os.path.realpath(options.folder)
    if not os.path.isfile(os.path.join(folder, "run.sh")):
        say("{} holds no run.sh: name the application's folder, where run.sh is.".format(folder))
        return 2
    os.chdir(folder)
    findings = Findings()
    settings = folder_settings(findings, folder, check_line_ends(findings, folder))
    versions, arches = [], [arch for arch in ARCHES if arch in (options.arch or ARCHES)]
    if settings is not None:
        inputs = check_settings(findings, settings)
        check_readable(findings, folder, what_starts_read(settings, inputs or Inputs("")))
        check_licences(findings, folder)
        if inputs:
            versions = check_install(findings, options, settings, inputs, arches)
    return summary(findings, folder, settings, versions, arches, started)


def folder_settings(findings, folder, stripped):
    """run.sh's settings, from the folder's own kit, where it is one that this check knows."""
    try:
        settings = own_kit.read_settings(folder, stripped)
    except own_kit.Unread as why:
        findings.fault(str(why))
        return None
    level = int(settings.word("kit_level")) if "kit_level" in settings else None
    own = own_kit.level_of(KIT)
    if level is None or level > own:
        findings.fault("kit/ holds a kit {} than this check's, of level {}, which cannot judge "
                       "what it does: check the folder with the kit/check of its own kit, or "
                       "copy this kit in its place, then check again.".format(
                           "of level {}, newer".format(level) if level else "older", own))
        return None
    return settings


def check_settings(findings, settings):
    """The settings that a start takes as they are; what pip reads, where it can be read."""
    app_id = settings.word("app_id")
    if not app_id or "/" in app_id or app_id.startswith("."):
        findings.fault("run.sh sets app_id to '{}', which names the application's folders in "
                       "each user's home: it takes a plain name, not empty, without a slash, "
                       "not starting with a dot. Set app_id=my-app.".format(app_id))
    hand_over = settings.word("hand_over")
    if hand_over not in ("kit", "application"):
        findings.fault("run.sh sets hand_over to '{}', where it takes kit or application: "
                       "every start fails. Set hand_over=kit, or hand_over=application where "
                       "the application prints END_PIP_INSTALL itself.".format(hand_over))
    limit = settings.word("install_wait_limit")
    if not re.match(r"^(\d+(\.\d*)?|\.\d+)$", limit):
        findings.fault("run.sh sets install_wait_limit to '{}', where it takes a number of "
                       "seconds: a start that waits for another would fail. Set "
                       "install_wait_limit=600.".format(limit))
    requirements, pip_source = settings.word("requirements"), settings.words("pip_source")
    inputs = None
    if not requirements or not os.path.isfile(requirements):
        findings.fault("run.sh names the requirements file '{}', which the folder lacks: every "
                       "first start fails. Put it beside run.sh, or name the one you have in "
                       "requirements=.".format(requirements))
    else:
        try:
            inputs = Inputs.read(requirements, pip_source)
        except OSError as error:
            findings.fault("{}, or a file that it names, cannot be read ({}), so every first "
                           "start fails. Put it in the folder.".format(
                               requirements, error.strerror or error))
    for kind, value in named_inputs(pip_source):
        path = local(value)
        if kind == "links" and path and not os.path.isdir(path):
            # What pip would make of the requirements without it says no more.
            inputs = None
            findings.fault("pip_source names the wheel folder {}, which the folder lacks, so "
                           "every first start fails. Put the wheels there, or name the folder "
                           "that holds them.".format(value))
    return inputs


def check_install(findings, options, settings, inputs, arches):
    """What pip makes of the requirements on each target, and all that follows from it."""
    pip_source = settings.words("pip_source")
    work = tempfile.mkdtemp(prefix="kit-check-")
    try:
        runners = find_runners(options.with_python, pip_source, work)
        newest = max([NEWEST] + list(runners))
        versions = [(3, minor) for minor in range(OLDEST[1], newest[1] + 1)]
        if options.python:
            versions = sorted({version_of(text) for text in options.python})
        resolution = resolve_targets(versions, arches, runners, inputs, pip_source, work,
                                     processors())
        lines, option_words = pinning.requirement_lines(inputs)
        from_index = "--no-index" not in pip_source + option_words
        check_builds(findings, pip_source, settings.word("requirements"), option_words)
        check_resolution(findings, resolution, inputs, from_index, versions, arches)
        check_old_pips(findings, resolution, inputs, versions, arches)
        for source in inputs.of_kind("editable"):
            findings.fault("The requirements install {} in place (-e), which pip can do only in "
                           "a folder that the user may write, so every other user's first "
                           "start fails. Require it without -e.".format(source.path))
        projects = [source.path for source in inputs.of_kind("project", "editable")]
        check_application(findings, settings, resolution, versions, arches, projects)
        check_markers(findings, lines, resolution, versions, arches)
        requirements = settings.word("requirements")
        if options.write_pins:
            pinning.write_pins(findings, requirements, lines, resolution, versions, arches)
        elif from_index:
            pinning.check_pins(findings, requirements, lines, resolution)
        return versions
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_builds(findings, pip_source, requirements, option_words):
    """A setting that lets a start build a project from its source, where pip would pick it:
    pip resolves for another system with wheels alone."""
    for where, words in (("pip_source", pip_source), (requirements, option_words)):
        building = builds_allowed(words)
        if building:
            findings.warn("{} lets pip build from source ({}), which a start then does where it "
                          "picks a source archive: the check resolved with wheels alone, as pip "
                          "can for another system, so it could not judge what a start builds, "
                          "nor whether the build succeeds there. Leave the setting out, or try "
                          "a start on each system that your users have.".format(
                              where, " ".join(building)))


def builds_allowed(words):
    """The options among `words` that let pip build from source: all of them but
    --only-binary=:all:, which forbids it."""
    found = []
    for i, word in enumerate(words):
        option, equals, value = word.partition("=")
        if not equals and option in ("--no-binary", "--only-binary") and i + 1 < len(words):
            value = words[i + 1]
        if option == "--prefer-binary" or option in ("--no-binary", "--only-binary") and not (
                option == "--only-binary" and value == ":all:"):
            found.append(word if equals or option == "--prefer-binary" else
                         "{} {}".format(option, value))
    return found


def summary(findings, folder, settings, versions, arches, started):
    kit = ", whose kit is of level {},".format(settings.word("kit_level")) if settings else ""
    on = " for Python {} on {}".format(version_runs(versions, versions),
                                       listed(arches)) if versions else ""
    verdict = ("some users' starts would fail: mend the faults, then check again"
               if findings.faults else "every user's start can install it")
    say("Checked {}{}{} in {:.1f} s: {}, {}; {}.".format(
        folder, kit, on, time.monotonic() - started, plural(findings.faults, "fault"),
        plural(findings.warnings, "warning"), verdict))
    return 1 if findings.faults else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except CheckFailed as error:
        say(str(error))
        sys.exit(2)
    except BrokenPipeError:
        # Read by a program that stopped reading, as head does: the rest goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
