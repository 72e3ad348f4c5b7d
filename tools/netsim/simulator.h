// The serving loop: reads probes from the TUN device, records them, schedules
// their replies and sends them when due, paces the foreign traffic, and returns
// when SIGTERM or SIGINT arrives.
#pragma once

#include <stdint.h>
#include <string>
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

    // Busy mode: the loop never sleeps, so a probe is read the moment it is
    // routed into the device and a reply leaves the moment it falls due.
    void set_busy_poll(bool on) { busy_ = on; }

    // Keeps, for every reply written, the read time of its probe and its own
    // write time; write_reply_record writes them out (see the README).
    void keep_reply_record() { keep_replies_ = true; }
    // Writes the kept lines to path; false when it cannot (errno set).
    bool write_reply_record(const std::string& path) const;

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
    FloodPacer pacer6_;
    FloodPacer tcp_pacer_;
    SynFlow syn_flow_;  // the latest TCP SYN probe, for the forged segments
    uint64_t segments_sent_ = 0;
    int flood_fd_ = -1;  // periodic timerfd while foreign traffic is on
    uint64_t foreign_sent_ = 0;
    uint64_t foreign6_sent_ = 0;
    std::vector<uint8_t> buffer_;
    bool busy_ = false;
    bool keep_replies_ = false;
    struct WrittenReply {
        int64_t probe_read_ns, write_ns;
        std::vector<uint8_t> datagram;
    };
    std::vector<WrittenReply> written_;
};

}  // namespace netsim
