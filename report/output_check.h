// Standard output's write errors: a full disk, a closed pipe or descriptor must end
// the run with a message and status 1, never pass for a trace written whole.
#pragma once

// Flushes standard output; after a write error on it, now or earlier, prints
// "hopscan: write error: <reason>" on standard error and ends the run with status 1
// (once: a write error met again while the run ends is not reported twice).
void check_output();

// For the calling thread from now on: a write error that check_output meets is kept for
// the main thread's next check_output, which reports it with this thread's reason. A
// lookup thread writes the lines its lookup frees, and must not end the process while the
// main thread runs.
void keep_output_errors_for_main();
