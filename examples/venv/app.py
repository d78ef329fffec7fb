"""A small application: it says which wheel it runs with, works a moment, and ends."""

import time
from importlib.metadata import version

print(f"Application started, with wheel {version('wheel')}")
# Tells the launcher that the application is up, so that its window leaves now. An application
# with a window of its own prints this once that window is on the screen.
print("END_PIP_INSTALL")
for step in range(1, 4):
    time.sleep(0.2)
    print(f"Working... step {step} of 3")
print("Application finished")
