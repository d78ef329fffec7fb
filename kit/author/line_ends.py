"""run.sh and the kit's files saved with Windows line ends, which stop every start."""

import os

from own_kit import kit_files
from wording import few, quoted


def check_line_ends(findings, folder):
    """One fault for run.sh, and one for the kit's files; whether any has them."""
    found = []
    for path in ["run.sh"] + kit_files():
        try:
            with open(path, "rb") as file:
                if b"\r\n" in file.read():
                    found.append(path)
        except OSError:
            pass
    kit = [path for path in found if path.startswith("kit" + os.sep)]
    if "run.sh" in found:
        findings.fault("run.sh has Windows line ends (CR LF), which bash cannot run: every start "
                       "fails at its first line. Save it with Unix line ends (LF), for example "
                       "with: dos2unix {}".format(quoted(os.path.join(folder, "run.sh"))))
    if len(kit) == 1:
        findings.fault("{} has Windows line ends (CR LF), which the kit refuses: every start "
                       "stops at once. Save it with Unix line ends (LF), for example with: "
                       "dos2unix {}".format(kit[0], quoted(os.path.join(folder, kit[0]))))
    elif kit:
        findings.fault("The kit's files have Windows line ends (CR LF), which the kit refuses: "
                       "every start stops at once. They are {}. Save them with Unix line ends "
                       "(LF), for example with: find {} -type f -exec dos2unix {{}} +".format(
                           few(kit), quoted(os.path.join(folder, "kit"))))
    return bool(found)
