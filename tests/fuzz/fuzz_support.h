// What every fuzz target shares: fresh records per input, a crash for a broken
// promise, and the guard that keeps the targets off the network.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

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

// What one call prints on standard output and standard error, caught in memory, so
// the printed pieces can be compared with the rules. glibc lets stdout and stderr be
// assigned; a run that ends the process through the hook gets the real streams back
// in the target.
struct Capture {
    FILE* real = nullptr;
    FILE* file = nullptr;
    // Room for the most a target's input can make the code print (a command line of
    // -P letters prints a warning per letter); full() tells when even that was not enough.
    char text[1 << 18];

    void open(FILE* stream) {
        if (file) return;
        real = stream;
        file = fmemopen(text, sizeof text, "w");
        if (!file) abort();
    }
    std::string_view taken() {
        fflush(file);
        long n = ftell(file);
        return std::string_view(text, n < 0 ? 0 : static_cast<size_t>(n));
    }
    bool full() const { return ftell(file) >= static_cast<long>(sizeof text) - 1; }
};
inline Capture out_capture, err_capture;

struct Printed {
    std::string_view out, err;
    bool cut;  // a capture ran full: the texts are not whole and cannot be compared
};

inline void restore_streams() {
    stdout = out_capture.real;
    stderr = err_capture.real;
}

// Sends both streams to the captures until end_capture, which returns what was printed.
inline void begin_capture() {
    rewind(out_capture.file);
    rewind(err_capture.file);
    stdout = out_capture.file;
    stderr = err_capture.file;
}

inline Printed end_capture() {
    restore_streams();
    std::string_view out = out_capture.taken(), err = err_capture.taken();
    return {out, err, out_capture.full() || err_capture.full()};
}

template <class Call>
Printed printed_by(Call call) {
    begin_capture();
    call();
    return end_capture();
}

inline void open_captures() {
    out_capture.open(stdout);
    err_capture.open(stderr);
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz::broken(#cond, __FILE__, __LINE__))
