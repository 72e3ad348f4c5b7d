// The serving loop: reads probes from the TUN device, records them, schedules
// their replies and sends them when due, paces the foreign traffic, and returns
// when SIGTERM or SIGINT arrives.
#pragma once

#include <stdint.h>
#include <vector>

#include "flood.h"
#include "recorder.h"
#include "responder.h"
#include "scenario.h"
#include "timer_queue.h"

namespace netsim {

class Simulator {
public:
    // Serves scenario on tun_fd; every probe goes to recorder. Both must outlive the simulator.
    Simulator(const Scenario& scenario, int tun_fd, Recorder& recorder);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Runs until signal_fd (a signalfd for SIGTERM and SIGINT) is readable and returns the
    // signal number, or returns 0 when the device fails (deleted from outside).
    int run(int signal_fd);

    // Handles one datagram read from the device at read_ns: records it and queues its replies.
    void on_datagram(std::span<const uint8_t> datagram, int64_t read_ns);

private:
    bool read_device();  // false when the device failed
    void send_due();
    void send_flood();

    const Scenario& scenario_;
    int tun_fd_;
    Recorder& recorder_;
    Responder responder_;
    ReplyQueue queue_;
    WakeTimer reply_timer_;
    FloodPacer pacer_;
    int flood_fd_ = -1;  // periodic timerfd while foreign traffic is on
    uint64_t foreign_sent_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace netsim
