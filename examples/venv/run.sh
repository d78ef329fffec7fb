#!/usr/bin/env bash
# The setup script of a small Python application: it makes a virtual environment, installs the
# application's requirements into it with pip, and starts the application. The requirements come
# from the wheels that Debian ships in /usr/share/python-wheels, so the install needs no network.
set -euo pipefail

echo "Creating a virtual environment in .venv"
python3 -m venv .venv

echo START_PIP_INSTALL
# --isolated: no pip settings of the user's or the environment's apply.
.venv/bin/python -m pip install --isolated --no-index --find-links /usr/share/python-wheels \
    -r requirements.txt
echo END_PIP_INSTALL

# -u: each line of the application reaches the launcher as it is printed, not when it exits.
.venv/bin/python -u app.py

# The application has ended, and the launcher would go on running: the script ends it, as its
# very last step, so that nothing is written to the launcher's pipe after it has gone.
if [ "$(cat "/proc/$PPID/comm")" = launcher ]; then
    kill "$PPID"
fi
