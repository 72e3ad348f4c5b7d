// Standard output's write errors: a full disk, a closed pipe or descriptor must end
// the run with a message and status 1, never pass for a trace written whole.
#pragma once

// Flushes standard output; after a write error on it, now or earlier, prints
// "hopscan: write error: <reason>" on standard error and ends the run with status 1
// (once: a write error met again while the run ends is not reported twice).
void check_output();
