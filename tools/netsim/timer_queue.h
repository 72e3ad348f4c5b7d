// Replies waiting for their send time: a queue ordered by due time on the
// monotonic clock, and the timerfd that wakes the event loop for the earliest.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace netsim {

// Returns CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

// A reply that fell due, and when the probe that drew it was read (monotonic ns; -1 unknown).
struct DueReply {
    std::vector<uint8_t> datagram;
    int64_t probe_read_ns;
};

// Datagrams ordered by due time; equal due times leave in the order they were scheduled.
class ReplyQueue {
public:
    // Queues datagram to leave at due_ns (monotonic nanoseconds), drawn by a probe read at probe_read_ns.
    void schedule(int64_t due_ns, std::vector<uint8_t> datagram, int64_t probe_read_ns = -1);
    // Removes and returns every datagram due at or before now_ns, earliest first.
    std::vector<std::vector<uint8_t>> take_due(int64_t now_ns);
    // The same, each with the read time of its probe.
    std::vector<DueReply> take_due_replies(int64_t now_ns);
    // Returns the earliest due time, or -1 when the queue is empty.
    int64_t next_due() const;
    size_t size() const { return heap_.size(); }

private:
    struct Entry {
        int64_t due_ns;
        uint64_t order;
        std::vector<uint8_t> datagram;
        int64_t probe_read_ns;
        bool operator>(const Entry& o) const {
            return due_ns != o.due_ns ? due_ns > o.due_ns : order > o.order;
        }
    };
    std::vector<Entry> heap_;  // a min-heap under operator>
    uint64_t next_order_ = 0;
};

// A one-shot CLOCK_MONOTONIC timerfd set to absolute times; ends the process with status 1 when it cannot be made.
class WakeTimer {
public:
    WakeTimer();
    ~WakeTimer();
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;

    int fd() const { return fd_; }
    // Arms the timer for due_ns (monotonic), or disarms it for -1.
    void arm(int64_t due_ns);
    // Consumes the expiry count after the fd polled readable.
    void acknowledge();

private:
    int fd_ = -1;
};

}  // namespace netsim
