"""A small application: it says which version runs, works a moment, and ends.

It runs on Python 3.6 and newer, the python3 of RHEL 7 and 8 and of Ubuntu 18.04: so nothing
newer than the f-strings of 3.6.
"""

__version__ = "1.0"
