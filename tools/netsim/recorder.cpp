/*
 * Turns each datagram into a text line and appends it to a file descriptor that the Recorder owns
 * from open until destruction.
 */
#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include "hex.h"

namespace netsim {

bool Recorder::open(const std::string& path) {
    if (path.empty()) return true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

Recorder::~Recorder() {
    if (fd_ >= 0) close(fd_);
}

std::string record_line(int64_t read_ns, std::span<const uint8_t> datagram) {
    return std::to_string(read_ns / 1000) + " " + to_hex(datagram) + "\n";
}

void Recorder::record(int64_t read_ns, std::span<const uint8_t> datagram) {
    // Still -1 after an empty path or a failed open, so callers may record unconditionally.
    if (fd_ < 0) return;
    std::string line = record_line(read_ns, datagram);
    ssize_t r = write(fd_, line.data(), line.size());
    (void)r;  // a full disk loses record lines, never the simulation
}

}  // namespace netsim
