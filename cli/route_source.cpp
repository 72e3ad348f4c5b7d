#include "cli/route_source.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "cli/wire.h"

uint32_t route_source(in_addr target) {
    int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) return 0;
    int on = 1;
    if (state.socket_options & 2) setsockopt(socket, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);  // any port: connecting a datagram socket sends nothing
    peer.sin_addr = target;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uint32_t source = 0;
    if (connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        source = local.sin_addr.s_addr;
    close(socket);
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
