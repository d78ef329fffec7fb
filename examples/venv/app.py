"""A small application: it says which wheel it runs with, works a moment, and ends.

It runs on Python 3.6 and newer, the python3 of RHEL 7 and 8 and of Ubuntu 18.04: so no
importlib.metadata, which came with 3.8, and nothing newer than the f-strings of 3.6.
"""

import time

import wheel

print(f"Application started, with wheel {wheel.__version__}")
# Tells the launcher that the application is up, so that its window leaves now. An application
# with a window of its own prints this once that window is on the screen.
print("END_PIP_INSTALL")
for step in range(1, 4):
    time.sleep(0.2)
    print(f"Working... step {step} of 3")
print("Application finished")
