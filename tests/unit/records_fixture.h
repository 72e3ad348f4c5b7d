// Shared set-up of the unit tests: fresh run records, a probe buffer, captured
// standard streams, and an end hook that turns a process end into an exception
// so that the message and the status can be compared exactly.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/fail.h"
#include "cli/run_records.h"

// Thrown by the end hook in place of exit().
struct ProcessEnded {
    int status;
};

inline void throw_process_ended(int status) { throw ProcessEnded{status}; }

// Redirects one standard stream (1 or 2) into a temporary file until take().
// The tool writes with printf/fprintf and flushes only at some points, so the
// stdio buffer is flushed on both sides of the redirection.
class StreamCapture {
  public:
    explicit StreamCapture(int fd) : fd_(fd) {
        flush();
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~StreamCapture() { restore(); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string take() {
        restore();
        std::string text;
        if (!file_) return text;
        rewind(file_);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, n);
        fclose(file_);
        file_ = nullptr;
        return text;
    }

  private:
    void flush() { fflush(fd_ == 1 ? stdout : stderr); }
    void restore() {
        if (saved_ < 0) return;
        flush();
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    int saved_ = -1;
    FILE* file_ = nullptr;
};

// What a piece of the tool printed, and the status it ended with, if it ended.
struct Outcome {
    std::string out;
    std::string err;
    std::optional<int> status;
};

template <class Body>
Outcome run_captured(Body&& body) {
    StreamCapture out(1), err(2);
    std::optional<int> status;
    try {
        body();
    } catch (const ProcessEnded& ended) {
        status = ended.status;
    }
    Outcome outcome;
    outcome.out = out.take();
    outcome.err = err.take();
    outcome.status = status;
    return outcome;
}

// Both records as at process start, with the line terminator start-up sets
// before the options are parsed.
inline void reset_records() {
    settings = RunSettings{};
    state = RunState{};
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");
}

class RecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_records();
        set_end_hook(throw_process_ended);
    }
    void TearDown() override {
        set_end_hook(nullptr);
        state.ProbePacket = nullptr;
        state.probe_buffer_length = 0;
    }

    // A zeroed probe buffer sized the way start-up sizes it for packet_size:
    // at least 92 bytes, rounded up to an even length.
    void allocate_probe_buffer(int packet_size) {
        size_t length = packet_size >= 92 ? packet_size : 92;
        length = (length + 1) & ~static_cast<size_t>(1);
        probe_buffer_.assign(length, 0);
        state.ProbePacket = probe_buffer_.data();
        state.probe_buffer_length = length;
        state.packet_size = packet_size;
    }

    std::vector<uint8_t> probe_buffer_;
};

// Bytes from a text of hexadecimal digits; blanks are ignored.
inline std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// Lowercase hexadecimal of bytes, one blank between them, for readable failures.
inline std::string hex_text(const uint8_t* bytes, size_t n) {
    std::string text;
    char piece[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(piece, sizeof piece, i ? " %02x" : "%02x", bytes[i]);
        text += piece;
    }
    return text;
}
