"""The requirements as kit/check reads them, their pins, and the pins that --write-pins writes:
from an index, a requirement without a pin gives each user what the index holds on the day of
their first start."""

import re

from inputs import decoded, location, without_comment
from messages import say
from releases import normalized, version_of
from wheels import metadata
from wording import by_arches, dotted, few, listed, plural, runs, version_runs

HEADER = "# Pinned by kit/check --write-pins"


class Requirement:
    """A line of a requirements file that names a project for pip to look up: its name,
    extras, the versions that it asks for, and its markers, and whether it is pinned."""

    def __init__(self, file, line, constraint):
        self.file = file
        self.line = line
        self.constraint = constraint
        # Its options follow it, as pip splits them off: the first word that starts with -.
        words = line.split()
        options = [index for index, word in enumerate(words) if word.startswith("-")]
        requirement = " ".join(words[:options[0]] if options else words)
        self.hashed = any(word.startswith("--hash") for word in words)
        found = re.match(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*(\[[^\]]*\])?\s*([^;]*?)\s*"
                         r"(?:;\s*(.*?))?\s*$", requirement)
        self.name, extras, self.asked, self.marker = (found.groups() if found else
                                                          ("", "", "", None))
        self.extras = extras or ""
        self.key = normalized(self.name)

    def is_pinned(self):
        return self.hashed or any(re.match(r"\s*===?\s*[^*\s]+\s*$", clause)
                                  for clause in self.asked.split(","))

    def shown(self):
        return self.line.split(";")[0].split(" -")[0].strip()


def requirement_lines(inputs):
    """The Requirements among the requirements' lines, and the words of their lines of
    options."""
    found = [Requirement(line.file, line.text, line.constraint) for line in inputs.lines
             if not line.text.startswith("-") and not location(line.text)]
    return found, inputs.option_words()


def requires(wheel):
    """What a wheel requires: each project's name, with its markers."""
    fields, _ = metadata(wheel.path)
    found = []
    for field, value in fields:
        if field == "requires-dist":
            name = re.match(r"[A-Za-z0-9._-]*", value).group(0)
            found.append((normalized(name), value.partition(";")[2].strip()))
    return found


def picked(resolution):
    """The wheel that pip picked of each project, by target."""
    found = {}
    for target, outcome in resolution.outcomes.items():
        if outcome.ok:
            for wheel in outcome.wheels:
                found.setdefault(wheel.name, {})[target] = wheel
    return found


def markers(requirements, resolution):
    """The markers of the requirements, and of what the picked wheels require."""
    found = [each.marker for each in requirements if each.marker]
    for outcome in resolution.outcomes.values():
        for wheel in outcome.wheels if outcome.ok else []:
            found += [marker for _, marker in requires(wheel) if marker]
    return found


def check_pins(findings, path, requirements, resolution):
    """Each requirement without a pin, and those that they need in turn, from an index."""
    pinned = {each.key for each in requirements if each.is_pinned()}
    found = picked(resolution)
    direct = [each for each in requirements if not each.constraint]
    for each in direct:
        if each.key in pinned:
            continue
        versions = {wheel.version for wheel in found.get(each.key, {}).values()}
        fix = ("Pin it to the version you tested, as {}=={}, or have".format(
            each.name + each.extras, versions.pop()) if len(versions) == 1 else "Have")
        shown = " ({})".format(each.shown()) if each.shown() != each.name else ""
        findings.warn("{} names {} without a pin{}, so each user gets what the index holds "
                      "on the day of their first start: users of one version of the "
                      "application would run different versions of {}. {} kit/check "
                      "--write-pins pin every requirement.".format(
                          each.file, each.name, shown, each.name, fix))
    named = {each.key for each in direct} | pinned
    needed = sorted(name for name in found if name not in named)
    if needed:
        findings.warn("{} pins none of {}, which the requirements need in turn, so each user "
                      "gets what the index holds of them on the day of their first start. Pin "
                      "them: kit/check --write-pins writes their pins into {}.".format(
                          path, few(needed, 5), path))


def marker_for(targets, versions, arches):
    """Markers that hold on `targets` of those checked, and on Pythons older or newer than all
    those checked as on the oldest or the newest; "" where they are all of them."""
    groups = by_arches(targets)
    if len(groups) == 1 and groups[0][0] == set(arches) and set(groups[0][1]) == set(versions):
        return ""
    pieces = []
    for these, group in groups:
        order, found = runs(group, versions)
        pythons = []
        for start, end in found:
            clauses = []
            if start > 0:
                clauses.append('python_version >= "{}"'.format(dotted(order[start])))
            if end < len(order) - 1:
                clauses.append('python_version < "{}"'.format(dotted(order[end + 1])))
            pythons.append(" and ".join(clauses))
        python = " or ".join("({})".format(each) if " and " in each and len(found) > 1
                             else each for each in pythons if each)
        machine = "" if these == set(arches) else " or ".join(
            'platform_machine == "{}"'.format(arch) for arch in arches if arch in these)
        if python and machine:
            pieces.append("({}) and ({})".format(python, machine))
        else:
            pieces.append(python or machine)
    return " or ".join("({})".format(piece) if " or " in piece and len(pieces) > 1 else piece
                       for piece in pieces)


def pin_lines(name, by_target, versions, arches, own_marker=None):
    """The lines that pin `name` to the version that each target picked, with markers where
    they picked different ones, and within the requirement's own markers."""
    targets = {}
    for target, wheel in by_target.items():
        targets.setdefault(wheel.version, set()).add(target)
    lines = []
    for version in sorted(targets, key=version_of):
        marker = marker_for(targets[version], versions, arches)
        # Where the requirement has markers of its own, it was resolved only where they hold.
        if own_marker:
            marker = own_marker if len(targets) == 1 or not marker else "({}) and ({})".format(
                own_marker, marker)
        lines.append("{}=={}{}".format(name, version, "; " + marker if marker else ""))
    return lines


def write_pins(findings, path, requirements, resolution, versions, arches):
    """`path`, the settings' requirements file, with each requirement that lacks a pin pinned
    to what pip picked, and what they need in turn pinned below them. The author's comments
    and lines of options stay."""
    if resolution.unresolved or any(not each.ok for each in resolution.outcomes.values()):
        findings.fault("--write-pins wrote nothing, as the requirements do not resolve on every "
                       "target. Mend the faults above, then run it again.")
        return
    found = picked(resolution)
    names = {}
    for outcome in resolution.outcomes.values():
        for wheel in outcome.wheels:
            if wheel.name not in names:
                fields, _ = metadata(wheel.path)
                names[wheel.name] = dict(fields).get("name", wheel.name)
    pinned = {each.key for each in requirements if each.is_pinned()}
    here = {each.line: each for each in requirements if each.file == path}
    elsewhere = {each.key for each in requirements if each.file != path}
    with open(path, "rb") as file:
        lines = decoded(file.read()).splitlines()
    written = ["{} for Python {} on {}: run it again after a change.".format(
        HEADER, version_runs(versions, versions), listed(arches))]
    done = set()
    for line in lines:
        if line.startswith(HEADER):
            continue
        text = without_comment(line)
        each = here.get(text.strip())
        if each is None or each.key in pinned or each.key not in found or line.endswith("\\"):
            written.append(line)
            continue
        new = pin_lines(each.name + each.extras, found[each.key], versions, arches, each.marker)
        comment = line[len(text):].strip()
        new[0] += "  " + comment if comment else ""
        written += new
        done.add(each.key)
    # A name twice among the requirements, as a line left as it was would be, fails old pips.
    named = done | pinned | elsewhere | {each.key for each in here.values()}
    rest = sorted(name for name in found if name not in named)
    if rest:
        written.append("# What they need in turn:")
        for name in rest:
            written += pin_lines(names[name], found[name], versions, arches)
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(written) + "\n")
    say("Wrote the pins of {} into {}.".format(plural(len(done) + len(rest), "requirement"),
                                                path))
    left = sorted({each.name for each in requirements if each.file != path and
                   not each.constraint and each.key not in pinned})
    if left:
        findings.warn("The requirements files that {} names leave {} without a pin, and "
                      "--write-pins writes only into {}: pin them where they are named.".format(
                          path, few(left), path))
