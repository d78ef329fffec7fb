import time

from tally import __version__

print(f"Tally {__version__} started")
for step in range(1, 4):
    time.sleep(0.2)
    print(f"Working... step {step} of 3")
print("Tally finished")
