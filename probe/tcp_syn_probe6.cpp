#include "probe/tcp_syn_probe6.h"

#include <netinet/in.h>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/probe_packet6.h"
#include "probe/tcp_syn_probe.h"

int syn_payload_length6() { return state.packet_size - ipv6_header_length - syn_header_length; }

void write_tcp_syn6(std::span<uint8_t> probe, int seq) {
    const int off = ipv6_header_length;
    write_syn_segment(probe, off, seq);
    // The payload behind the header is zero as the buffer was allocated: no probe
    // writes there. The checksum is mandatory for TCP over IPv6 as over IPv4.
    write_be16(probe, off + 16, upper_layer_checksum6(probe, state.packet_size - off, IPPROTO_TCP));
}
