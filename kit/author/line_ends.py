"""The lines of run.sh and of the kit's files that hold a CR, each told as a start takes it. The
first line of each, which setup.sh reads to tell Windows line ends (CR LF), stops every start.
Past it, bash leaves a CR within a comment out, takes one on a line of its own for a command,
and keeps any other in the word that it ends, a setting's value among them; Python reads a CR as
a line end."""

import os
import re
import shlex

from own_kit import kit_files
from wording import few, listed, quoted

# A setting, as run.sh sets one: name=value, or name=(words).
SETTING = re.compile(rb"[ \t]*([A-Za-z_][A-Za-z0-9_]*)=")
# What ends a word for bash, so that a # after it starts a comment.
WORD_ENDS = b" \t;&|()<>"


def check_line_ends(findings, folder):
    """One fault for each file whose first line holds a CR, those of the kit in one; past the
    first line, one for each line where a CR changes what bash runs, and a warning for those
    where it does not. Whether any file holds one."""
    refused, started = [], []
    for path in ["run.sh"] + kit_files():
        numbered_lines = lines_with_cr(path)
        if numbered_lines and numbered_lines[0][0] == 1 and first_line_read(path):
            refused.append(path)
        elif numbered_lines:
            started.append((path, numbered_lines))
    check_refused(findings, folder, refused)
    for path, numbered_lines in started:
        check_lines(findings, quoted(os.path.join(folder, path)), path, numbered_lines)
    return bool(refused or started)


def lines_with_cr(path):
    """The lines of `path` that hold a CR, as (number, line) from 1; none where it cannot be
    read."""
    try:
        with open(path, "rb") as file:
            lines = file.read().split(b"\n")
    except OSError:
        return []
    return [(number, line) for number, line in enumerate(lines, 1) if b"\r" in line]


def first_line_read(path):
    """Whether setup.sh reads the first line of `path` to tell Windows line ends: run.sh's, and
    those of the files in kit/ and in its folders, one deep."""
    return path == "run.sh" or path.count(os.sep) <= 2


def check_refused(findings, folder, refused):
    """run.sh, and the kit's files, whose first lines hold a CR: several of the kit's, as git's
    autocrlf leaves a whole folder, in one fault."""
    kit = [path for path in refused if path != "run.sh"]
    told = "which every start reads to tell them: every start stops there, and says so"
    for path in [path for path in refused if path == "run.sh" or len(kit) == 1]:
        findings.fault("{} has Windows line ends (CR LF) on its first line, {}. Save it with Unix "
                       "line ends (LF), for example with: dos2unix {}".format(
                           path, told, quoted(os.path.join(folder, path))))
    if len(kit) > 1:
        findings.fault("The kit's files have Windows line ends (CR LF) on their first lines, {}. "
                       "They are {}. Save them with Unix line ends (LF), for example with: find "
                       "{} -type f -exec dos2unix {{}} +".format(
                           told, few(kit), quoted(os.path.join(folder, "kit"))))


def check_lines(findings, shown, path, numbered_lines):
    """The findings for the lines past the first that hold a CR, or all of them where setup.sh
    does not read the first; `shown` is the path as a shell word, for the fix."""
    fix = " Save it with Unix line ends (LF), for example with: dos2unix " + shown
    harmless, alone = [], []
    for number, line in numbered_lines:
        at = line.index(b"\r")
        if path.endswith(".py") or in_comment(line, at):
            harmless.append(number)
        elif not line.replace(b"\r", b"").strip():
            alone.append(number)
        else:
            findings.fault("{} line {} {}.{}".format(
                path, number, setting_told(line, at) or word_told(line[:at]), fix))
    warnings = []
    if harmless:
        warnings.append((harmless, "{} {} a CR{}, so the start runs.{}".format(
            path, numbered(harmless, "holds", "hold"),
            ", which Python reads as a line end" if path.endswith(".py") else
            " within a comment, which bash leaves out", fix)))
    if alone:
        warnings.append((alone, "{} {} only a CR, which bash takes for a command that it cannot "
                         "find: every start says so on its error output, and goes on.{}".format(
                             path, numbered(alone, "holds", "hold"), fix)))
    for _, text in sorted(warnings):
        findings.warn(text)


def in_comment(line, at):
    """Whether byte `at` of a line of bash is in its comment: past a # that starts a word, outside
    quotes."""
    quote = b""
    index = 0
    while index < at:
        char = line[index:index + 1]
        if quote == b"'":
            quote = b"" if char == b"'" else quote
        elif char == b"\\":
            index += 1
        elif quote:
            quote = b"" if char == b'"' else quote
        elif char in (b"'", b'"'):
            quote = char
        elif char == b"#" and (index == 0 or line[index - 1:index] in WORD_ENDS):
            return True
        index += 1
    return False


def setting_told(line, at):
    """A setting whose value the CR at `at` follows, as bash takes it, with a list's parentheses
    in it; None where the line is no setting alone."""
    setting = SETTING.match(line)
    if not setting:
        return None
    name, value = os.fsdecode(setting.group(1)), os.fsdecode(line[setting.end():at])
    if value.startswith("(") and value.endswith(")"):
        return ("sets {0} to '{1}' followed by a CR, which bash takes for one word, the "
                "parentheses in it: every start takes {0} as that word, not as the list that they "
                "hold".format(name, value))
    try:
        words = shlex.split(value)
    except ValueError:
        return None
    if len(words) > 1 or value.startswith("("):
        return None
    if words and value in ("'{}'".format(words[0]), '"{}"'.format(words[0])):
        value = words[0]
    return ("sets {0} to '{1}' followed by a CR, which bash keeps in the value: every start takes "
            "{0} with the CR".format(name, value))


def word_told(before):
    """A command whose word a CR ends, or that a CR follows as a word of its own."""
    word = os.fsdecode(re.split(rb"[ \t]", before)[-1])
    if not word:
        return ("holds a CR after a blank, which bash takes for one more word: every start runs "
                "that line with a CR as its last word")
    return ("holds a CR, which bash keeps in the word that it ends: every start runs that line "
            "with '{0}' followed by a CR in place of {0}".format(word))


def numbered(numbers, one, more):
    """Line numbers in few words, with the verb for them: "line 5 holds", "lines 5, 7 and 9–12
    hold"."""
    spans = []
    for number in numbers:
        if spans and spans[-1][1] == number - 1:
            spans[-1][1] = number
        else:
            spans.append([number, number])
    words = []
    for first, last in spans:
        if last - first >= 2:
            words.append("{}\u2013{}".format(first, last))
        else:
            words += [str(number) for number in range(first, last + 1)]
    if len(numbers) == 1:
        return "line {} {}".format(words[0], one)
    return "lines {} {}".format(listed(words), more)
