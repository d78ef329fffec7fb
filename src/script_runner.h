#pragma once

// The worker thread's whole job: runs "bash ./run.sh", relays what it writes, hides the loading
// window on its end marker, reports its error stream and any failure, and waits for it to end.
// Runs on the worker thread, which is the only writer of standard output.
void run_bash_script();
