// The probe record: one line per datagram the prober sent into the path,
// "MONOTONIC_MICROSECONDS HEX", written whole with one write so a reader never
// sees half a line.
#pragma once

#include <span>
#include <stdint.h>
#include <string>

namespace netsim {

class Recorder {
public:
    // Opens (creates or truncates) path; an empty path records nothing. Returns false on failure (errno set).
    bool open(const std::string& path);
    ~Recorder();

    // Appends the line for datagram read at monotonic time read_ns.
    void record(int64_t read_ns, std::span<const uint8_t> datagram);

private:
    int fd_ = -1;
};

// Formats one record line, newline included.
std::string record_line(int64_t read_ns, std::span<const uint8_t> datagram);

}  // namespace netsim
