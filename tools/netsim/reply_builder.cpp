#include "reply_builder.h"

#include <algorithm>

#include "checksum.h"
#include "cli/wire.h"

namespace netsim {

namespace {

constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kExtendedQuote = 128;  // RFC 4884: the original datagram field, padded

// Applies the quote-level changes (TOS, TTL, protocol, port or sequence) to a quoted
// probe header, where the quoted transport header is laid out as probe_protocol says.
void alter_quote(std::span<uint8_t> q, uint8_t probe_protocol, const ReplyPlan& plan) {
    if (plan.tos >= 0) write_u8(q, 1, static_cast<uint8_t>(plan.tos));
    if (plan.quoted_ttl >= 0) write_u8(q, 8, static_cast<uint8_t>(plan.quoted_ttl));
    if (plan.quoted_proto >= 0) write_u8(q, 9, static_cast<uint8_t>(plan.quoted_proto));
    if (plan.quoted_dst != 0) write_be32(q, 16, plan.quoted_dst);
    size_t qihl = 4u * (read_u8(q, 0) & 15);
    if (probe_protocol == 17) {
        uint16_t port = plan.quoted_port >= 0 ? static_cast<uint16_t>(plan.quoted_port) : read_be16(q, qihl + 2);
        write_be16(q, qihl + 2, static_cast<uint16_t>(port + plan.seq_shift));
    } else if (probe_protocol == 1) {
        // The prober keeps its echo sequence in host byte order; shift it the same way.
        write_host16(q, qihl + 6, static_cast<uint16_t>(read_host16(q, qihl + 6) + plan.seq_shift));
    } else if (probe_protocol == 6) {
        // A TCP probe: qport is the quoted destination port, qseq shifts the sequence number.
        if (plan.quoted_port >= 0) write_be16(q, qihl + 2, static_cast<uint16_t>(plan.quoted_port));
        write_be32(q, qihl + 4, read_be32(q, qihl + 4) + static_cast<uint32_t>(plan.seq_shift));
    }
}

std::vector<uint8_t> error_message(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    size_t want = plan.quote_len >= 0 ? static_cast<size_t>(plan.quote_len) : view.header_len + 8;
    size_t take = std::min(want, view.total_len);
    std::vector<uint8_t> msg(8 + take, 0);
    std::copy_n(probe.begin(), take, msg.begin() + 8);
    std::span<uint8_t> quote(msg.data() + 8, take);
    bool header_changed = plan.tos >= 0 || plan.quoted_ttl >= 0 || plan.quoted_proto >= 0 || plan.quoted_dst != 0;
    alter_quote(quote, view.protocol, plan);
    // A router rewrites the header checksum along with the fields it changes.
    if (header_changed && take >= view.header_len) store_checksum(quote.first(view.header_len), 10);
    bool unreach = plan.reply.kind == ReplyKind::Unreachable;
    write_u8(msg, 0, unreach ? kUnreachable : plan.reply.kind == ReplyKind::ParamProblem ? 12 : kTimeExceeded);
    write_u8(msg, 1, static_cast<uint8_t>(plan.reply.code));
    if (unreach && plan.reply.code == 4) write_be16(msg, 6, static_cast<uint16_t>(plan.next_hop_mtu));
    if (!plan.extension.empty()) {
        // RFC 4884: the length attribute counts the padded quote in 32-bit words.
        msg.resize(8 + kExtendedQuote, 0);
        write_u8(msg, 5, kExtendedQuote / 4);
        msg.insert(msg.end(), plan.extension.begin(), plan.extension.end());
    }
    return msg;
}

std::vector<uint8_t> echo_message(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    std::vector<uint8_t> msg(probe.begin() + view.transport_off, probe.begin() + view.total_len);
    if (msg.size() < 8) msg.resize(8, 0);
    write_u8(msg, 0, kEchoReply);
    write_u8(msg, 1, 0);
    write_host16(msg, 6, static_cast<uint16_t>(read_host16(msg, 6) + plan.seq_shift));
    return msg;
}

// The destination's TCP answer to a SYN: a SYN-ACK announcing an MSS, or a reset
// acknowledging the SYN and its data (RFC 793), from the probe's destination port
// to its source port, checksum included, so the prober's stack takes it as TCP
// and resets the SYN-ACK. qseq shifts the acknowledgment number.
// The TCP header of that answer, checksum 0: back from the probe's destination port
// to its source port (both read at off in probe), acknowledging its SYN.
static std::vector<uint8_t> tcp_answer_segment(std::span<const uint8_t> probe, size_t off, const ProbeView& view,
                                               const ReplyPlan& plan) {
    bool syn_ack = plan.reply.kind == ReplyKind::SynAck;
    std::vector<uint8_t> seg(syn_ack ? 24 : 20, 0);
    uint32_t acknowledged = view.tcp_sequence + 1 + (syn_ack ? 0 : static_cast<uint32_t>(view.tcp_payload));
    write_be16(seg, 0, read_be16(probe, off + 2));
    write_be16(seg, 2, read_be16(probe, off));
    write_be32(seg, 4, syn_ack ? 0x5eed0000u + plan.ip_id : 0);
    write_be32(seg, 8, acknowledged + static_cast<uint32_t>(plan.seq_shift));
    write_u8(seg, 12, static_cast<uint8_t>(seg.size() / 4 << 4));
    write_u8(seg, 13, syn_ack ? 0x12 : 0x14);
    write_be16(seg, 14, syn_ack ? 65535 : 0);
    if (syn_ack) {
        write_u8(seg, 20, 2);
        write_u8(seg, 21, 4);
        write_be16(seg, 22, 1460);
    }
    return seg;
}

std::vector<uint8_t> tcp_answer(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    std::vector<uint8_t> seg = tcp_answer_segment(probe, view.transport_off, view, plan);
    size_t tcp_len = seg.size();
    std::vector<uint8_t> d(20 + tcp_len, 0);
    write_u8(d, 0, 0x45);
    write_u8(d, 1, static_cast<uint8_t>(plan.tos >= 0 ? plan.tos : 0));
    write_be16(d, 2, static_cast<uint16_t>(d.size()));
    write_be16(d, 4, plan.ip_id);
    write_be16(d, 6, 0x4000);
    write_u8(d, 8, static_cast<uint8_t>(plan.reply_ttl >= 0 ? plan.reply_ttl : 64));
    write_u8(d, 9, 6);
    write_be32(d, 12, plan.from);
    write_be32(d, 16, plan.to);
    store_checksum(std::span(d).first(20), 10);
    write_bytes(d, 20, seg.data(), tcp_len);
    // The pseudo-header: source, destination, protocol 6 and the TCP length.
    std::vector<uint8_t> sum(12 + tcp_len, 0);
    write_be32(sum, 0, plan.from);
    write_be32(sum, 4, plan.to);
    write_u8(sum, 9, 6);
    write_be16(sum, 10, static_cast<uint16_t>(tcp_len));
    std::copy(d.begin() + 20, d.end(), sum.begin() + 12);
    write_be16(d, 36, internet_checksum(sum));
    return d;
}

std::vector<uint8_t> with_ip_header(std::vector<uint8_t> msg, const ReplyPlan& plan, uint8_t tos) {
    if (plan.icmp_len >= 0) msg.resize(static_cast<size_t>(plan.icmp_len), 0);
    store_checksum(msg, 2);
    size_t hl = 20 + plan.ip_options.size();
    std::vector<uint8_t> d(hl + msg.size(), 0);
    write_u8(d, 0, static_cast<uint8_t>(0x40 | hl / 4));
    write_u8(d, 1, tos);
    write_be16(d, 2, static_cast<uint16_t>(d.size()));
    write_be16(d, 4, plan.ip_id);
    write_u8(d, 8, static_cast<uint8_t>(plan.reply_ttl >= 0 ? plan.reply_ttl : 64));
    write_u8(d, 9, 1);
    write_be32(d, 12, plan.from);
    write_be32(d, 16, plan.to);
    if (!plan.ip_options.empty()) write_bytes(d, 20, plan.ip_options.data(), plan.ip_options.size());
    store_checksum(std::span(d).first(hl), 10);
    if (!msg.empty()) write_bytes(d, hl, msg.data(), msg.size());
    return d;
}

// A captured reply keeps its bytes; only what ties it to the original probe and
// prober changes, so that the tool sees it as an answer to its own probe.
std::vector<uint8_t> replayed(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    std::vector<uint8_t> d(plan.replay.begin(), plan.replay.end());
    size_t h = 4u * (read_u8(d, 0) & 15);
    size_t total = std::min<size_t>(read_be16(d, 2), d.size());
    if (h < 20 || total < h + 8) return {};
    std::span<uint8_t> msg(d.data() + h, total - h);
    std::span<uint8_t> quote = msg.subspan(8);
    size_t qt = 4u * (read_u8(quote, 0) & 15);
    size_t pt = view.transport_off;
    // The quoted addresses are the probe's: a prober asks every quote for its own.
    write_be32(quote, 12, read_be32(probe, 12));
    write_be32(quote, 16, read_be32(probe, 16));
    if (view.protocol == 17) {
        write_be16(quote, qt, read_be16(probe, pt));
        write_be16(quote, qt + 2, read_be16(probe, pt + 2));
    } else if (view.protocol == 1) {
        write_be32(quote, qt + 4, read_be32(probe, pt + 4));
    } else if (view.protocol == 6) {
        write_be32(quote, qt, read_be32(probe, pt));
        write_be32(quote, qt + 4, read_be32(probe, pt + 4));
    }
    alter_quote(quote, view.protocol, plan);
    store_checksum(msg, 2);
    if (plan.from != 0) write_be32(d, 12, plan.from);
    write_be32(d, 16, plan.to);
    if (plan.reply_ttl >= 0) write_u8(d, 8, static_cast<uint8_t>(plan.reply_ttl));
    write_be16(d, 4, plan.ip_id);
    store_checksum(std::span(d).first(h), 10);
    return d;
}

// ---- IPv6 (RFC 8200, RFC 4443) ----

// An ICMPv6 error quotes as much of the probe as fits a 1280-byte datagram.
constexpr size_t kQuote6 = 1280 - 40 - 8;

void alter_quote6(std::span<uint8_t> q, uint8_t probe_protocol, const ReplyPlan& plan) {
    if (plan.tos >= 0) {
        write_u8(q, 0, static_cast<uint8_t>(0x60 | plan.tos >> 4));
        write_u8(q, 1, static_cast<uint8_t>((plan.tos & 0x0f) << 4 | (read_u8(q, 1) & 0x0f)));
    }
    if (plan.quoted_ttl >= 0) write_u8(q, 7, static_cast<uint8_t>(plan.quoted_ttl));
    if (plan.quoted_proto >= 0) write_u8(q, 6, static_cast<uint8_t>(plan.quoted_proto));
    if (plan.quoted_dst6 != Address6{}) write_bytes(q, 24, plan.quoted_dst6.data(), 16);
    if (probe_protocol == 17) {
        uint16_t port = plan.quoted_port >= 0 ? static_cast<uint16_t>(plan.quoted_port) : read_be16(q, 42);
        write_be16(q, 42, static_cast<uint16_t>(port + plan.seq_shift));
    } else if (probe_protocol == 58) {
        write_host16(q, 46, static_cast<uint16_t>(read_host16(q, 46) + plan.seq_shift));
    } else if (probe_protocol == 6) {
        // A TCP probe: qport is the quoted destination port, qseq shifts the sequence number.
        if (plan.quoted_port >= 0) write_be16(q, 42, static_cast<uint16_t>(plan.quoted_port));
        write_be32(q, 44, read_be32(q, 44) + static_cast<uint32_t>(plan.seq_shift));
    }
}

std::vector<uint8_t> error_message6(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    size_t want = plan.quote_len >= 0 ? static_cast<size_t>(plan.quote_len) : kQuote6;
    size_t take = std::min(want, view.total_len);
    std::vector<uint8_t> msg(8 + take, 0);
    std::copy_n(probe.begin(), take, msg.begin() + 8);
    alter_quote6(std::span<uint8_t>(msg.data() + 8, take), view.protocol, plan);
    write_u8(msg, 0, static_cast<uint8_t>(plan.reply.type6));
    write_u8(msg, 1, static_cast<uint8_t>(plan.reply.code6));
    if (plan.reply.type6 == 2) write_be32(msg, 4, static_cast<uint32_t>(plan.next_hop_mtu));
    if (plan.reply.type6 == 4) write_be32(msg, 4, 6);  // the pointer: the next header field
    if (!plan.extension.empty()) {
        // RFC 4884: for ICMPv6 the length attribute (byte 4) counts 64-bit words.
        msg.resize(8 + kExtendedQuote, 0);
        write_u8(msg, 4, kExtendedQuote / 8);
        msg.insert(msg.end(), plan.extension.begin(), plan.extension.end());
    }
    return msg;
}

std::vector<uint8_t> echo_message6(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    std::vector<uint8_t> msg(probe.begin() + view.transport_off, probe.begin() + view.total_len);
    if (msg.size() < 8) msg.resize(8, 0);
    write_u8(msg, 0, 129);
    write_u8(msg, 1, 0);
    write_host16(msg, 6, static_cast<uint16_t>(read_host16(msg, 6) + plan.seq_shift));
    return msg;
}

// The ICMPv6 checksum covers a pseudo-header of both addresses, the length and
// the next header (RFC 8200 section 8.1).
std::vector<uint8_t> with_ipv6_header(std::vector<uint8_t> msg, const ReplyPlan& plan, uint8_t tclass) {
    if (plan.icmp_len >= 0) msg.resize(static_cast<size_t>(plan.icmp_len), 0);
    std::vector<uint8_t> d(40 + msg.size(), 0);
    write_be32(d, 0, 6u << 28 | static_cast<uint32_t>(tclass) << 20);
    write_be16(d, 4, static_cast<uint16_t>(msg.size()));
    write_u8(d, 6, 58);
    write_u8(d, 7, static_cast<uint8_t>(plan.reply_ttl >= 0 ? plan.reply_ttl : 64));
    write_bytes(d, 8, plan.from6.data(), 16);
    write_bytes(d, 24, plan.to6.data(), 16);
    std::vector<uint8_t> pseudo(40 + msg.size(), 0);
    write_bytes(pseudo, 0, plan.from6.data(), 16);
    write_bytes(pseudo, 16, plan.to6.data(), 16);
    write_be32(pseudo, 32, static_cast<uint32_t>(msg.size()));
    write_u8(pseudo, 39, 58);
    write_be16(msg, 2, 0);
    if (!msg.empty()) write_bytes(pseudo, 40, msg.data(), msg.size());
    write_be16(msg, 2, internet_checksum(pseudo));
    if (!msg.empty()) write_bytes(d, 40, msg.data(), msg.size());
    return d;
}

// The destination's TCP answer to an IPv6 SYN, as tcp_answer builds it over IPv4,
// checksummed over the IPv6 pseudo-header (RFC 8200 section 8.1).
std::vector<uint8_t> tcp_answer6(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    std::vector<uint8_t> seg = tcp_answer_segment(probe, 40, view, plan);
    size_t tcp_len = seg.size();
    std::vector<uint8_t> pseudo(40 + tcp_len, 0);
    write_bytes(pseudo, 0, plan.from6.data(), 16);
    write_bytes(pseudo, 16, plan.to6.data(), 16);
    write_be32(pseudo, 32, static_cast<uint32_t>(tcp_len));
    write_u8(pseudo, 39, 6);
    write_bytes(pseudo, 40, seg.data(), tcp_len);
    write_be16(seg, 16, internet_checksum(pseudo));
    std::vector<uint8_t> d(40 + tcp_len, 0);
    write_be32(d, 0, 6u << 28 | static_cast<uint32_t>(plan.tos >= 0 ? plan.tos : 0) << 20);
    write_be16(d, 4, static_cast<uint16_t>(tcp_len));
    write_u8(d, 6, 6);
    write_u8(d, 7, static_cast<uint8_t>(plan.reply_ttl >= 0 ? plan.reply_ttl : 64));
    write_bytes(d, 8, plan.from6.data(), 16);
    write_bytes(d, 24, plan.to6.data(), 16);
    write_bytes(d, 40, seg.data(), tcp_len);
    return d;
}

std::vector<uint8_t> build_reply6(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    switch (plan.reply.kind) {
    case ReplyKind::TimeExceeded:
    case ReplyKind::Unreachable:
    case ReplyKind::ParamProblem:
        return with_ipv6_header(error_message6(probe, view, plan), plan, 0);
    case ReplyKind::EchoReply:
        return with_ipv6_header(echo_message6(probe, view, plan), plan,
                                static_cast<uint8_t>(plan.tos >= 0 ? plan.tos : view.tos));
    case ReplyKind::SynAck:
    case ReplyKind::Reset:
        // Only a TCP SYN draws a TCP answer; for anything else the hop stays silent.
        if (!view.is_tcp_syn) return {};
        return tcp_answer6(probe, view, plan);
    default:
        return {};
    }
}

}  // namespace

std::vector<uint8_t> build_reply(std::span<const uint8_t> probe, const ProbeView& view, const ReplyPlan& plan) {
    if (view.v6) return build_reply6(probe, view, plan);
    switch (plan.reply.kind) {
    case ReplyKind::TimeExceeded:
    case ReplyKind::Unreachable:
    case ReplyKind::ParamProblem:
        return with_ip_header(error_message(probe, view, plan), plan, 0);
    case ReplyKind::EchoReply: {
        uint8_t tos = static_cast<uint8_t>(plan.tos >= 0 ? plan.tos : view.tos);
        return with_ip_header(echo_message(probe, view, plan), plan, tos);
    }
    case ReplyKind::Replay:
        return replayed(probe, view, plan);
    case ReplyKind::SynAck:
    case ReplyKind::Reset:
        // Only a TCP SYN draws a TCP answer; for anything else the hop stays silent.
        if (!view.is_tcp_syn) return {};
        return tcp_answer(probe, view, plan);
    case ReplyKind::Auto:
    case ReplyKind::None:
        break;
    }
    return {};
}

}  // namespace netsim
