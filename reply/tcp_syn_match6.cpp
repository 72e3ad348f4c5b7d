#include "reply/tcp_syn_match6.h"

#include <string.h>

#include "cli/run_records.h"
#include "probe/tcp_syn_probe6.h"
#include "reply/tcp_syn_match.h"

int match_tcp_segment6(std::span<const uint8_t> area, int length, const sockaddr_in6* from, int seq) {
    if (length < 20) return 0;
    // A raw IPv6 socket hands over the segment alone: its sender comes from the
    // receive's address, the address it was sent to from IPV6_PKTINFO. The socket
    // sees the segments to every address of the host, and the filter only the
    // ports; both addresses must be this run's, so no segment of another local
    // connection to the destination, nor one sent to another of our addresses,
    // passes for an answer.
    if (memcmp(&from->sin6_addr, &state.destination6.sin6_addr, sizeof(in6_addr)) != 0) return 0;
    if (memcmp(&state.reply_destination6, &state.source6, sizeof(in6_addr)) != 0) return 0;
    return syn_answer_code(area, 0, seq, syn_payload_length6());
}
