// Descriptors 0, 1 and 2 at start-up: none of them may be left for a socket to take.
#pragma once

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, before anything is
// opened, so that no socket takes one of them and no message or hop line is written
// into a socket. Returns false when standard output cannot be written: it was closed,
// or is open for reading only (as the C library leaves a closed one of a setuid or
// file-capability program).
bool guard_standard_descriptors();
