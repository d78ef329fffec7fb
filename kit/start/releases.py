"""Releases as pip compares them: projects' names, versions, and the Pythons that a release's
Requires-Python takes. A start chooses its pip by them, and the author's check judges by the
same."""

import re

# A clause of Requires-Python: an operator of PEP 440's and a version, which may end in .*.
CLAUSE = re.compile(r"\s*(~=|===|==|!=|<=|>=|<|>)\s*([0-9]+(?:\.[0-9]+)*)(\.\*)?\s*$")


def normalized(project):
    return re.sub(r"[-_.]+", "-", project).lower()


def version_of(text):
    """A release's version, as numbers to compare: 21.3.1, or 3.6 of 3.6.*."""
    return tuple(int(part) if part.isdigit() else -1 for part in text.split("."))


def admits(requires_python, version):
    """Whether `requires_python` takes Python `version`, a tuple of two or three numbers. A
    clause that says more than a version of numbers takes nothing: a pip that a start took for
    one that runs, and does not, would fail every install."""
    for clause in filter(None, (piece.strip() for piece in requires_python.split(","))):
        found = CLAUSE.match(clause)
        if not found or (found.group(3) and found.group(1) not in ("==", "!=")):
            return False
        operator, bound, prefix = found.group(1), version_of(found.group(2)), found.group(3)
        if not fits(operator, bound, prefix, tuple(version)):
            return False
    return True


def fits(operator, bound, prefix, version):
    if prefix:
        return (version[:len(bound)] == bound) == (operator == "==")
    width = max(len(bound), len(version))
    have = version + (0,) * (width - len(version))
    wanted = bound + (0,) * (width - len(bound))
    if operator == "~=":
        return len(bound) > 1 and have >= wanted and have[:len(bound) - 1] == bound[:-1]
    return {"==": have == wanted, "===": have == wanted, "!=": have != wanted,
            ">=": have >= wanted, "<=": have <= wanted, ">": have > wanted,
            "<": have < wanted}[operator]
