// What every fuzz target shares: fresh records per input, a crash for a broken
// promise, and the guard that keeps the targets off the network.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/common_interface_defs.h>

#include "cli/run_records.h"

namespace fuzz {

// Puts both records back to their start-of-process values, as a new run sees them.
inline void reset_records() {
    settings = RunSettings{};
    memset(static_cast<void*>(&state), 0, sizeof state);
}

// A broken promise of the code under test is a finding like a crash: abort, so
// libFuzzer saves the input and prints the stack.
// The summary goes where the sanitizer reports go, which libFuzzer keeps open when
// -close_fd_mask closes standard error.
[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    char summary[512];
    snprintf(summary, sizeof summary, "fuzz check failed at %s:%d: %s", file, line, what);
    __sanitizer_report_error_summary(summary);
    abort();
}

// Reads byte i of the input, 0 past its end, so short inputs still configure a run.
inline uint8_t byte_at(const uint8_t* data, size_t size, size_t i) { return i < size ? data[i] : 0; }

inline uint16_t be16_at(const uint8_t* data, size_t size, size_t i) {
    return static_cast<uint16_t>(byte_at(data, size, i) << 8 | byte_at(data, size, i + 1));
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz::broken(#cond, __FILE__, __LINE__))
