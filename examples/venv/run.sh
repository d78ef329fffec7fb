#!/usr/bin/env bash
# The setup script of a Python application, which the launcher runs: each user gets a virtual
# environment of their own, in their home, with the application's requirements installed by pip,
# and the application is started from it. The work is the kit's, in kit/, which you copy
# unchanged; what is yours is below, and may hold lines of your own too: they run as any bash
# script's do, and the kit's strict mode (set -euo pipefail) is its own, from set_up_and_start
# on. These first lines stay first: the kit reads them to tell an author who saved this file
# with Windows line ends. It reads each setting by its name, which shellcheck cannot follow.
# shellcheck source-path=SCRIPTDIR source-path=SCRIPTDIR/kit source=kit/setup.sh disable=SC2034
. "${0%run.sh}kit/setup.sh" #

# The version of the kit that these settings were written for. A newer kit reads them; an
# older one says so. A setting left out takes the kit's default, given with each below.
kit_version=1

# The application's name, as its users see it in the notice that setup failed (by default, the
# app_id).
app_name="Tally"

# Its name for the kit's folders in each user's home. Set it once: a new name leaves the old
# behind. Required.
app_id=tally

# What pip installs: a requirements file in this folder (by default, requirements.txt). Pin
# each requirement (==, or hashes) where it comes from an index, so that every user gets what
# you tested.
requirements=requirements.txt

# Where pip finds it: the wheels folder beside this file, so that no network is needed (the
# default). An index instead: pip_source=() for the Python Package Index, which a user's mirror
# (PIP_INDEX_URL) replaces, or pip_source=(--index-url URL) for one of your own.
pip_source=(--no-index --find-links wheels)

# The application, as its environment's Python starts it. Required. -u: each line that it
# prints reaches the launcher at once.
application=(-u -m tally)

# Who tells the launcher's window to leave:
#   kit          the kit, just before it starts the application;
#   application  the application, once its own window is up: it prints END_PIP_INSTALL.
# By default, kit.
hand_over=kit

# How long, in seconds, a start waits for another start of the same user to finish installing
# (by default, 600).
install_wait_limit=600

# The last line, as it is.
set_up_and_start
