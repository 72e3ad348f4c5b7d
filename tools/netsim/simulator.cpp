#include "simulator.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "cli/wire.h"
#include "hex.h"
#include "probe_view.h"
#include "reply_builder.h"
#include "tun_device.h"

namespace netsim {

namespace {

constexpr int64_t kFloodTickNs = 1000000;  // 1 ms: 20 datagrams per tick at 20,000/s
constexpr size_t kMaxDatagram = 65536;
constexpr int64_t kSpinNs = 300000;  // how early the reply timer wakes before a reply falls due

int periodic_timer(int64_t period_ns) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        perror("netsim: timerfd_create");
        exit(1);
    }
    itimerspec timer_value{};
    timer_value.it_value.tv_nsec = period_ns;
    timer_value.it_interval.tv_nsec = period_ns;
    timerfd_settime(fd, 0, &timer_value, nullptr);
    return fd;
}

int64_t ms_to_ns(double ms) { return static_cast<int64_t>(ms * 1e6 + 0.5); }

}  // namespace

Simulator::Simulator(const Scenario& scenario, int tun_fd, Recorder& recorder)
    : scenario_(scenario),
      tun_fd_(tun_fd),
      recorder_(recorder),
      responder_(scenario),
      pacer_(scenario.flood_rate, monotonic_ns()),
      pacer6_(scenario.flood6_rate, monotonic_ns()),
      tcp_pacer_(scenario.tcp_flood_rate, monotonic_ns()),
      buffer_(kMaxDatagram) {
    if (scenario.flood_rate > 0 || scenario.flood6_rate > 0 || scenario.tcp_flood_rate > 0)
        flood_fd_ = periodic_timer(kFloodTickNs);
}

Simulator::~Simulator() {
    if (flood_fd_ >= 0) close(flood_fd_);
}

void Simulator::on_datagram(std::span<const uint8_t> datagram, int64_t read_ns) {
    std::optional<ProbeView> probe = view_probe(datagram);
    if (!probe) probe = view_probe6(datagram);
    // IPv6 neighbour chatter, the stack's answers to foreign echo requests and the
    // errors it reports about replies (a bad option, say) are no probes.
    if (!probe || probe->is_icmp_error) return;
    if (probe->v6 ? is_flood_address6(probe->destination6) : is_flood_address(probe->destination)) return;
    recorder_.record(read_ns, datagram);
    // The stack's reset of a SYN-ACK is recorded, so a case can see it, but answered by no one.
    if (probe->is_tcp_reset) return;
    if (probe->is_tcp_syn && !probe->v6)  // tcp-flood forges IPv4 segments alone
        syn_flow_ = {true, probe->source, probe->destination, read_be16(datagram, probe->transport_off),
                     read_be16(datagram, probe->transport_off + 2), probe->tcp_sequence};
    std::optional<ReplyPlan> plan = responder_.answer(*probe);
    if (!plan) return;
    std::vector<uint8_t> reply = build_reply(datagram, *probe, *plan);
    if (reply.empty()) return;
    int64_t due = read_ns + ms_to_ns(plan->delay_ms);
    for (int k = 0; k < plan->copies; ++k) {
        // A copy that quotes another number than the first: an answer to a probe not sent yet.
        if (k > 0 && plan->copy_seq_shift != 0) {
            ReplyPlan shifted = *plan;
            shifted.seq_shift += k * plan->copy_seq_shift;
            reply = build_reply(datagram, *probe, shifted);
        }
        queue_.schedule(due + k * ms_to_ns(plan->copy_gap_ms), reply, read_ns);
    }
}

bool Simulator::read_device() {
    // Bounded, so that a storm of probes cannot hold back replies that fall due.
    for (int i = 0; i < 256; ++i) {
        ssize_t n = read(tun_fd_, buffer_.data(), buffer_.size());
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return true;
        on_datagram(std::span(buffer_.data(), static_cast<size_t>(n)), monotonic_ns());
    }
    return true;
}

void Simulator::send_due() {
    // A timer wakes the process some tens of microseconds late, more on a busy
    // machine; waking that much early and spinning to the due time keeps the
    // injected delays exact to a few microseconds.
    for (;;) {
        for (DueReply& r : queue_.take_due_replies(monotonic_ns())) {
            int64_t write_ns = monotonic_ns();
            send_to_stack(tun_fd_, r.datagram);
            if (keep_replies_) written_.push_back(WrittenReply{r.probe_read_ns, write_ns, std::move(r.datagram)});
        }
        if (busy_) return;  // the loop comes back at once
        int64_t next = queue_.next_due();
        if (next < 0 || next - monotonic_ns() > kSpinNs) {
            reply_timer_.arm(next < 0 ? -1 : next - kSpinNs);
            return;
        }
        while (monotonic_ns() < next) {
        }
    }
}

void Simulator::send_flood() {
    uint64_t expirations;
    if (read(flood_fd_, &expirations, sizeof expirations) < 0) return;
    for (uint64_t n = pacer_.due(monotonic_ns()); n > 0; --n) {
        // Refusals are expected: the device rejects the wrong-version datagrams.
        send_to_stack(tun_fd_, foreign_datagram(foreign_sent_++, scenario_.prober));
    }
    for (uint64_t n = pacer6_.due(monotonic_ns()); n > 0; --n)
        send_to_stack(tun_fd_, foreign_datagram6(foreign6_sent_++, scenario_.prober6));
    for (uint64_t n = tcp_pacer_.due(monotonic_ns()); n > 0; --n)
        send_to_stack(tun_fd_, foreign_segment(segments_sent_++, syn_flow_, scenario_.prober));
}

bool Simulator::write_reply_record(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    for (const WrittenReply& r : written_)
        fprintf(f, "%lld %lld %s\n", static_cast<long long>(r.probe_read_ns), static_cast<long long>(r.write_ns),
                to_hex(r.datagram).c_str());
    return fclose(f) == 0;
}

int Simulator::run(int signal_fd) {
    pollfd fds[4] = {
        {tun_fd_, POLLIN, 0},
        {reply_timer_.fd(), POLLIN, 0},
        {signal_fd, POLLIN, 0},
        {flood_fd_, POLLIN, 0},
    };
    nfds_t count = flood_fd_ >= 0 ? 4 : 3;
    while (true) {
        if (poll(fds, count, busy_ ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            perror("netsim: poll");
            exit(1);
        }
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                return static_cast<int>(info.ssi_signo);
        }
        // A device deleted under us (ip link del) polls as an error forever.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || ((fds[0].revents & POLLIN) && !read_device())) {
            fprintf(stderr, "netsim: the TUN device went away\n");
            return 0;
        }
        if (fds[1].revents & POLLIN) reply_timer_.acknowledge();
        if (count == 4 && (fds[3].revents & POLLIN)) send_flood();
        send_due();
    }
}

}  // namespace netsim
