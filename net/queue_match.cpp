#include "net/queue_answer.h"

#include <netinet/in.h>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "reply/match6.h"
#include "reply/stamps.h"
#include "reply/tcp_syn_match.h"

// Whether answer names probe seq. The kernel filed it on this run's socket only,
// so what remains to tell is which of the run's probes it is about.
static bool names_probe(const QueueAnswer& answer, int seq, int protocol) {
    std::span<const uint8_t> data(answer.data, static_cast<size_t>(answer.data_length));
    if (protocol == IPPROTO_UDP) {
        if (!state.flow_stable) return answer.original_port == static_cast<uint16_t>(settings.port + seq);
        // Every flow-stable probe goes to the base port; its first payload byte holds
        // the low 8 bits of its number (the UDP checksum that names it in a raw quote
        // is not returned).
        return answer.original_port == settings.port && answer.data_length >= 1 &&
               read_u8(data, 0) == static_cast<uint8_t>(seq);
    }
    if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        // The echo's identifier is the socket's: the kernel writes it into each request.
        return answer.data_length >= 8 && read_host16(data, 4) == state.ident &&
               read_host16(data, 6) == static_cast<uint16_t>(seq);
    }
    // TCP: every probe has a socket of its own, so the error is about the probe in
    // flight; the quoted header still names the -k port.
    return answer.data_length >= 4 && read_be16(data, 2) == state.syn_port;
}

static int error_code4(int type, int code) {
    if (type == 11 && code == 0) return -1;
    if (type == 3) return code + 1;
    return 0;
}

static int error_code6(int type, int code) {
    if (type == 3 && code == 0) return -1;
    if (type == 1) return code + 1;
    if (type == 2) return reply6_packet_too_big;
    if (type == 4 && code == 1) return reply6_parameter_problem;
    return 0;
}

int queue_reply_code(const QueueAnswer& answer, int seq, int protocol, bool ipv6) {
    // An answer queued before the probe left cannot be its answer.
    timeval sent = probe_send_time(seq);
    if (timercmp(&answer.arrival, &sent, <)) return 0;
    switch (answer.event) {
    case QueueEvent::tcp_open: return reply_tcp_open;
    case QueueEvent::tcp_refused: return reply_tcp_closed;
    case QueueEvent::echo_reply:
        if (answer.code != 0 || answer.type != (ipv6 ? 129 : 0) || !names_probe(answer, seq, protocol)) return 0;
        // Only the destination answers an echo request of ours, as with raw sockets: the
        // kernel hands the socket every echo reply that carries its identifier, from
        // whichever host sent it.
        if (!address_equal(answer.responder, state.destination_address)) return 0;
        return ipv6 ? reply6_echo_reply : 4;
    case QueueEvent::icmp_error:
        if (!address_equal(answer.original, state.destination_address)) return 0;
        if (!names_probe(answer, seq, protocol)) return 0;
        return ipv6 ? error_code6(answer.type, answer.code) : error_code4(answer.type, answer.code);
    case QueueEvent::none: break;
    }
    return 0;
}

int queue_spray_sequence(const QueueAnswer& answer) {
    if (answer.event != QueueEvent::icmp_error || !address_equal(answer.original, state.destination_address))
        return -1;
    const int records = sizeof state.spray / sizeof state.spray[0];
    if (!state.flow_stable) {
        int s = static_cast<int>(answer.original_port) - settings.port;
        return s > 0 && s < records ? s : -1;
    }
    // Flow-stable: the payload's first two bytes hold the number's low 8 bits and
    // the TTL, which together name one probe of a burst (at most 255 per TTL).
    if (answer.original_port != settings.port || answer.data_length < 2) return -1;
    for (int s = 1; s <= state.sequence && s < records; s++)
        if (static_cast<uint8_t>(s) == answer.data[0] && state.spray[s].ttl == answer.data[1]) return s;
    return -1;
}
