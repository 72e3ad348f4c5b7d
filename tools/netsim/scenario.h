// The simulated path: one hop per TTL, the destination last, and the foreign
// traffic of the whole run, read from a scenario file (format in README.md).
#pragma once

#include <array>
#include <optional>
#include <stdint.h>
#include <string>
#include <string_view>
#include <vector>

namespace netsim {

// What a hop sends back for a probe.
enum class ReplyKind {
    Auto,          // the destination's default: by the probe's protocol
    TimeExceeded,  // ICMP type 11
    Unreachable,   // ICMP type 3
    EchoReply,     // ICMP type 0, echoing the probe's ICMP header fields and data
    Replay,        // a captured datagram, adapted to the probe
    SynAck,        // a TCP SYN-ACK from the destination's port: a listener took the SYN
    Reset,         // a TCP reset (RST, ACK) from the destination's port: the port is closed
    None,          // nothing: a silent hop
    ParamProblem,  // ICMP type 12 (ICMPv6 type 4)
};

struct ReplySpec {
    ReplyKind kind = ReplyKind::Auto;
    int code = 0;
    // The ICMPv6 type and code the same word means in a reply to an IPv6 probe
    // (RFC 4443): a named kind maps to its counterpart, a bare code stays as given.
    int type6 = 0;
    int code6 = 0;
};

// An IPv6 address, network byte order.
using Address6 = std::array<uint8_t, 16>;

// A list of values that a hop cycles through, one per probe it receives.
template <class T>
struct Cycle {
    std::vector<T> items;

    bool empty() const { return items.empty(); }
    // Returns the value for the n-th probe of the hop (counting from 0), or fallback when unset.
    T pick(uint64_t n, T fallback) const { return items.empty() ? fallback : items[n % items.size()]; }
};

using Bytes = std::vector<uint8_t>;

struct Hop {
    int line = 0;  // the scenario line that defined the hop, for messages
    bool is_destination = false;
    Cycle<uint32_t> from;  // responder addresses, host byte order; unset: see README
    Cycle<Address6> from6; // the responders of IPv6 probes
    Cycle<ReplySpec> reply;
    Cycle<double> delay_ms;
    Cycle<int> tos;           // -1: quote the probe's own TOS
    Cycle<int> reply_ttl;     // TTL of the reply datagram itself
    Cycle<int> copies;        // how many times the same reply is sent
    Cycle<double> copy_gap_ms;
    Cycle<int> copy_seq_shift;  // added to seq_shift for each copy after the first
    Cycle<Bytes> extension;   // RFC 4884 extension structure behind a 128-byte quote
    Cycle<int> next_hop_mtu;  // RFC 1191 field of a fragmentation-needed reply
    Cycle<int> quote_len;     // -1: the probe's IP header and 8 more bytes
    Cycle<int> quoted_ttl;    // -1: the TTL the probe arrived with at this hop
    Cycle<int> quoted_proto;  // -1: the probe's own
    Cycle<int> seq_shift;     // added to the quoted UDP destination port or ICMP sequence
    Cycle<int> quoted_port;   // -1: the probe's own UDP destination port
    Cycle<uint32_t> quoted_dst;   // quoted destination of IPv4 probes, host order; unset: the probe's own
    Cycle<Address6> quoted_dst6;  // quoted destination of IPv6 probes; unset: the probe's own
    Cycle<int> icmp_len;      // -1: the whole ICMP message
    Cycle<Bytes> ip_options;  // options of the reply's own IP header, padded to 4 bytes
    Cycle<Bytes> replay;      // captured datagrams for ReplyKind::Replay
    int link_mtu = 0;         // 0: none; else DF probes larger than this that pass the hop bounce
};

struct Scenario {
    uint32_t prober = 0xc6120001;  // 198.18.0.1, where foreign traffic is sent
    Address6 prober6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2001:db8::1
    double flood_rate = 0;         // foreign ICMP datagrams per second
    double flood6_rate = 0;        // foreign ICMPv6 datagrams per second
    double tcp_flood_rate = 0;     // foreign TCP segments per second
    std::vector<Hop> hops;         // hops[i] answers TTL i + 1; the last one is the destination
};

// Parses scenario text; file_name prefixes error messages and locates replay files
// (relative to its directory). On error returns nullopt and sets *error to "FILE:LINE: message".
std::optional<Scenario> parse_scenario(std::string_view text, const std::string& file_name,
                                       std::string* error);

// Reads and parses the scenario file at path; errors as parse_scenario, also for an unreadable file.
std::optional<Scenario> load_scenario(const std::string& path, std::string* error);

}  // namespace netsim
