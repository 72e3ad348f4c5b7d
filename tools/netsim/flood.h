// Foreign ICMP traffic: datagrams that reach the prober's raw ICMP socket but
// answer no probe, sent at a steady rate for the whole run.
#pragma once

#include <array>
#include <stdint.h>
#include <vector>

namespace netsim {

// Sources of foreign traffic lie in 198.19.255.0/24; datagrams the prober's stack
// sends there (its echo replies) are no probes.
bool is_flood_address(uint32_t address);

// The kinds of foreign datagram, taken in turn.
enum class ForeignKind {
    EchoRequest,         // the prober's stack answers it; the tool must not
    EchoReply,           // identifier without the probe identifier's top bit
    TimeExceededUdp,     // quotes a UDP datagram from a port no prober uses
    UnreachableUdp,      // port unreachable, same kind of quote
    TimeExceededIcmp,    // quotes an echo request with a foreign identifier
    Truncated,           // an ICMP message of 4 bytes
    QuoteBeyondEnd,      // quoted header length of 60 bytes in a 28-byte quote
    WrongVersion,        // version 6 in the first nibble: no IPv4 socket may see it
    HeaderBeyondEnd,     // outer header length of 60 bytes in a 36-byte datagram
    Count
};

// The flow of the prober's latest TCP SYN probe, which forged segments imitate.
struct SynFlow {
    bool seen = false;
    uint32_t prober = 0, destination = 0;  // host byte order
    uint16_t prober_port = 0, port = 0;
    uint32_t sequence = 0;
};

// The kinds of foreign TCP segment, taken in turn once a SYN probe was seen; before
// that only the first. All are resets (RST, ACK), which no stack answers.
enum class ForeignSegmentKind {
    ForeignSource,    // from an address of the foreign net, to the prober's port
    ForgedReset,      // from the destination's port to the prober's, acknowledging no probe
    OtherPort,        // from the destination's next port
    OtherProberPort,  // to the prober's port with its lowest bit flipped
    Count
};

// Returns the n-th foreign TCP segment for flow; before any SYN probe, to the prober at
// to (host order) from port 443 to a port with bit 15 set.
std::vector<uint8_t> foreign_segment(uint64_t n, const SynFlow& flow, uint32_t to);

// Returns the n-th foreign datagram (kind n modulo the kind count) for the prober at to (host order).
std::vector<uint8_t> foreign_datagram(uint64_t n, uint32_t to);

// Sources of foreign ICMPv6 traffic lie in 2001:db8:1:ff::/64.
bool is_flood_address6(const std::array<uint8_t, 16>& address);

// The kinds of foreign ICMPv6 datagram, taken in turn.
enum class ForeignKind6 {
    EchoRequest,       // the prober's stack answers it; the tool must not
    EchoReply,         // identifier without the probe identifier's top bit
    TimeExceededUdp,   // quotes a UDP datagram from the prober at a foreign port
    UnreachableUdp,    // port unreachable, same kind of quote
    TimeExceededIcmp,  // quotes an echo request with a foreign identifier
    OtherSource,       // quotes a datagram from another host with the prober's kind of port
    Count
};

// Returns the n-th foreign ICMPv6 datagram (kind n modulo the kind count), whole
// IPv6 datagram, for the prober at to.
std::vector<uint8_t> foreign_datagram6(uint64_t n, const std::array<uint8_t, 16>& to);

// Returns the kind foreign_datagram gives for n.
ForeignKind foreign_kind(uint64_t n);

// Paces the foreign traffic: how many datagrams are due by a given time.
class FloodPacer {
public:
    // rate in datagrams per second, counted from start_ns (monotonic).
    FloodPacer(double rate, int64_t start_ns) : rate_(rate), start_ns_(start_ns) {}
    // Returns how many datagrams to send now to keep up with the rate; a stall is not made up in one burst.
    uint64_t due(int64_t now_ns);

private:
    double rate_;
    int64_t start_ns_;
    uint64_t sent_ = 0;
};

}  // namespace netsim
