#include "reply/tcp_syn_match.h"

#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/multipath_flow.h"
#include "probe/tcp_syn_probe.h"
#include "report/report.h"

namespace {

constexpr uint8_t tcp_syn = 0x02, tcp_rst = 0x04, tcp_ack = 0x10;

// Whether the ports at t are this run's: a source port of the held identifier (under -D
// any port of the held block) and the -k port.
bool names_this_run(std::span<const uint8_t> area, int t) {
    return (read_be16(area, t) & identifier_mask()) == state.ident && read_be16(area, t + 2) == state.syn_port;
}

}  // namespace

bool quotes_syn_probe(std::span<const uint8_t> area, int t, int seq) {
    return names_this_run(area, t) && read_be16(area, t) == flow_source_port(state.ident, flow_of_probe(seq)) &&
           read_be32(area, t + 4) == syn_sequence(seq);
}

bool quotes_own_syn_probe(std::span<const uint8_t> area, int t) {
    // Probes 0 (the interface-MTU search) to the last one sent. The base is random
    // per run, so no other local user can make a quote that passes.
    uint32_t offset = read_be32(area, t + 4) - state.syn_sequence_base;
    return names_this_run(area, t) && offset <= static_cast<uint32_t>(state.sequence);
}

int match_tcp_segment(std::span<const uint8_t> area, int length, int seq) {
    int h = (read_u8(area, 0) & 0x0f) * 4;
    if (h < 20 || length < h + 20) return 0;
    // The destination's own answer: from its address and port to this run's port.
    if (read_be32(area, 12) != ntohl(state.destination.sin_addr.s_addr)) return 0;
    return syn_answer_code(area, h, seq, syn_payload_length());
}

int syn_answer_code(std::span<const uint8_t> area, int t, int seq, int payload) {
    if (read_be16(area, t) != state.syn_port ||
        read_be16(area, t + 2) != flow_source_port(state.ident, flow_of_probe(seq)))
        return 0;
    uint8_t flags = read_u8(area, t + 13);
    if (!(flags & tcp_ack)) return 0;
    // A SYN-ACK acknowledges the SYN alone; a reset acknowledges the SYN and the
    // data it carried (RFC 793: SEG.SEQ + SEG.LEN). Either form is taken for
    // either kind, as a stack that takes data on a SYN acknowledges it too. Only
    // the probe waited for has this number: a late answer to an earlier one is no answer.
    uint32_t acknowledged = read_be32(area, t + 8) - syn_sequence(seq);
    if (acknowledged != 1 && acknowledged != 1u + static_cast<uint32_t>(payload)) return 0;
    if (flags & tcp_rst) return reply_tcp_closed;
    if (flags & tcp_syn) return reply_tcp_open;
    return 0;
}

bool print_tcp_marker(int code) {
    if (code != reply_tcp_open && code != reply_tcp_closed) return false;
    // Either way the destination itself answered: the trace has reached it.
    report->marker(code == reply_tcp_open ? " [open]" : " [closed]");
    state.reached_count++;
    return true;
}
