#include "cli/route_source.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "cli/wire.h"

int connect_datagram4(in_addr target, in_addr_t source) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    if (state.socket_options & 2) setsockopt(s, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    local.sin_addr.s_addr = source;
    peer.sin_addr = target;
    peer.sin_port = htons(9);  // any port: connecting a datagram socket sends nothing
    bool bound = source == INADDR_ANY || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (bound && connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return s;
    close(s);
    return -1;
}

uint32_t route_source(in_addr target) {
    int s = connect_datagram4(target, INADDR_ANY);
    if (s < 0) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uint32_t source = getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? local.sin_addr.s_addr : 0;
    close(s);
    return source;
}

void settle_probe_source() {
    std::span<uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    if (read_be32(probe, 12) == 0) {
        // The first hop: the first gateway of a source route, which the header's
        // destination field holds. Without a route the field stays 0, and every
        // send fails as it would anyway.
        in_addr first_hop;
        memcpy(&first_hop, state.ProbePacket + 16, 4);
        uint32_t source = route_source(first_hop);
        write_bytes(probe, 12, &source, 4);
    }
    memcpy(&state.source4, state.ProbePacket + 12, 4);
}
