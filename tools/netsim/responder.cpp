#include "responder.h"

#include <algorithm>

namespace netsim {

namespace {

template <class T>
std::span<const uint8_t> pick_bytes(const Cycle<T>& c, uint64_t n) {
    if (c.empty()) return {};
    return c.items[n % c.items.size()];
}

// The reply a destination gives when the scenario does not say: what a host's
// stack answers for the probe's protocol.
std::optional<ReplySpec> host_default(const ProbeView& probe) {
    if (probe.v6) {
        if (probe.protocol == 17) return ReplySpec{ReplyKind::Unreachable, 3, 1, 4};
        if (probe.protocol == 58) {
            if (probe.is_echo_request) return ReplySpec{ReplyKind::EchoReply, 0, 129, 0};
            return std::nullopt;
        }
        if (probe.is_tcp_syn) return ReplySpec{ReplyKind::Reset, 0};  // no listener on the port
        return ReplySpec{ReplyKind::ParamProblem, 1, 4, 1};  // unrecognised next header
    }
    if (probe.protocol == 17) return ReplySpec{ReplyKind::Unreachable, 3};
    if (probe.is_tcp_syn) return ReplySpec{ReplyKind::Reset, 0};  // no listener on the port
    if (probe.protocol == 1) {
        if (probe.is_echo_request) return ReplySpec{ReplyKind::EchoReply, 0};
        return std::nullopt;  // hosts answer no ICMP error about ICMP other than echo
    }
    return ReplySpec{ReplyKind::Unreachable, 2};
}

}  // namespace

Responder::Responder(const Scenario& scenario) : scenario_(scenario), probes_seen_(scenario.hops.size(), 0) {}

std::optional<ReplyPlan> Responder::answer(const ProbeView& probe) {
    if (scenario_.hops.empty()) return std::nullopt;
    // Only a first fragment carries the transport header that a reply must quote.
    if (probe.fragment_offset != 0) return std::nullopt;
    size_t last = scenario_.hops.size() - 1;
    // A TTL of 0 (the prober's interface-MTU search) expires at the first router.
    size_t index = std::min<size_t>(probe.ttl == 0 ? 0 : probe.ttl - 1u, last);
    bool too_big = false;
    if (probe.dont_fragment) {
        // Routers before the expiring hop forward the probe; the first whose
        // outgoing link cannot carry it sends fragmentation needed instead.
        for (size_t j = 0; j < index; ++j) {
            int mtu = scenario_.hops[j].link_mtu;
            if (mtu > 0 && probe.total_len > static_cast<size_t>(mtu)) {
                index = j;
                too_big = true;
                break;
            }
        }
    }
    const Hop& hop = scenario_.hops[index];
    uint64_t n = probes_seen_[index]++;

    ReplySpec choice = hop.reply.pick(n, ReplySpec{});
    if (too_big) {
        choice = {ReplyKind::Unreachable, 4, 2, 0};
    } else if (choice.kind == ReplyKind::Auto) {
        if (!hop.is_destination) {
            choice = {ReplyKind::TimeExceeded, 0, 3, 0};
        } else {
            std::optional<ReplySpec> d = host_default(probe);
            if (!d) return std::nullopt;
            choice = *d;
        }
    }
    if (choice.kind == ReplyKind::None) return std::nullopt;

    ReplyPlan plan;
    plan.reply = choice;
    uint32_t own = choice.kind == ReplyKind::Replay ? 0 : (hop.is_destination ? probe.destination : 0);
    plan.from = hop.from.pick(n, own);
    // A silent router whose link is too small drops the probe: a path-MTU black hole.
    if (!probe.v6 && plan.from == 0 && choice.kind != ReplyKind::Replay) return std::nullopt;
    plan.to = probe.source != 0 ? probe.source : scenario_.prober;
    if (probe.v6) {
        if (choice.kind == ReplyKind::Replay) return std::nullopt;  // captures are IPv4
        plan.from6 = hop.from6.pick(n, hop.is_destination ? probe.destination6 : Address6{});
        if (plan.from6 == Address6{}) return std::nullopt;
        plan.to6 = probe.source6 != Address6{} ? probe.source6 : scenario_.prober6;
    }
    plan.delay_ms = hop.delay_ms.pick(n, 0.0);
    plan.copies = hop.copies.pick(n, 1);
    plan.copy_gap_ms = hop.copy_gap_ms.pick(n, 0.0);
    plan.copy_seq_shift = hop.copy_seq_shift.pick(n, 0);
    plan.reply_ttl = hop.reply_ttl.pick(n, -1);
    plan.ip_id = next_ip_id_++;
    plan.tos = hop.tos.pick(n, -1);
    plan.quote_len = hop.quote_len.pick(n, -1);
    // The quote shows the TTL the probe arrived with: each router before this one took one off.
    int arrived = std::max(0, static_cast<int>(probe.ttl) - static_cast<int>(index));
    plan.quoted_ttl = hop.quoted_ttl.pick(n, choice.kind == ReplyKind::Replay ? -1 : arrived);
    plan.quoted_proto = hop.quoted_proto.pick(n, -1);
    plan.seq_shift = hop.seq_shift.pick(n, 0);
    plan.quoted_port = hop.quoted_port.pick(n, -1);
    plan.quoted_dst = hop.quoted_dst.pick(n, 0);
    plan.quoted_dst6 = hop.quoted_dst6.pick(n, Address6{});
    plan.icmp_len = hop.icmp_len.pick(n, -1);
    plan.next_hop_mtu = too_big ? hop.link_mtu : hop.next_hop_mtu.pick(n, 0);
    plan.extension = pick_bytes(hop.extension, n);
    plan.ip_options = pick_bytes(hop.ip_options, n);
    plan.replay = pick_bytes(hop.replay, n);
    if (choice.kind == ReplyKind::Replay && plan.replay.empty()) return std::nullopt;
    return plan;
}

}  // namespace netsim
