// One concrete reply, resolved from a hop of the scenario for one probe: every
// list has been cycled to this probe's item and every default filled in.
#pragma once

#include <span>
#include <stdint.h>

#include "scenario.h"

namespace netsim {

struct ReplyPlan {
    ReplySpec reply;                 // never Auto or None
    uint32_t from = 0;               // outer source, host order; 0 with Replay keeps the captured one
    uint32_t to = 0;                 // outer destination: the prober
    Address6 from6{};                // IPv6: outer source
    Address6 to6{};                  // IPv6: outer destination, the prober
    double delay_ms = 0;
    int copies = 1;
    double copy_gap_ms = 0;
    int copy_seq_shift = 0;          // copy k quotes seq_shift + k * copy_seq_shift
    int reply_ttl = -1;              // -1: 64, or the captured TTL of a replay
    uint16_t ip_id = 0;              // identification of the reply datagram
    int tos = -1;                    // -1: as the probe had it
    int quote_len = -1;              // -1: IP header + 8 bytes
    int quoted_ttl = -1;             // -1: the probe's own
    int quoted_proto = -1;           // -1: the probe's own
    int seq_shift = 0;
    int quoted_port = -1;            // -1: the probe's own
    uint32_t quoted_dst = 0;         // quoted destination, host order; 0: the probe's own
    Address6 quoted_dst6{};          // IPv6: quoted destination; all zeros: the probe's own
    int icmp_len = -1;               // -1: whole message
    int next_hop_mtu = 0;
    std::span<const uint8_t> extension;   // empty: none
    std::span<const uint8_t> ip_options;  // empty: none
    std::span<const uint8_t> replay;      // the captured datagram for ReplyKind::Replay
};

}  // namespace netsim
