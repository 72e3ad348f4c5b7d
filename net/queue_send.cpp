#include "net/queue_send.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cli/mtu_plateaus.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "net/queue_read.h"
#include "net/queue_sockets.h"
#include "probe/probe_packet.h"
#include "probe/probe_packet6.h"
#include "reply/stamps.h"

// The destination of probe seq: its UDP port is the one the built probe carries.
static sockaddr_storage target_of(int transport) {
    sockaddr_storage target{};
    std::span<const uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    uint16_t port = state.echo_probes ? 0 : read_be16(probe, transport + 2);
    if (state.ipv6) {
        sockaddr_in6 six = state.destination6;
        six.sin6_port = htons(port);
        six.sin6_flowinfo = probe_flow_info();
        memcpy(&target, &six, sizeof six);
    } else {
        sockaddr_in four = state.destination;
        four.sin_port = htons(port);
        memcpy(&target, &four, sizeof four);
    }
    return target;
}

// Hands the payload of the built probe to the datagram socket, with its TTL.
static ssize_t send_datagram(int seq, int ttl) {
    int header = state.ipv6 ? ipv6_header_length : transport_offset();
    int skip = header + (state.echo_probes ? 0 : 8);  // the kernel writes the UDP header
    if (state.packet_size < skip) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage target = target_of(header);
    iovec payload{state.ProbePacket + skip, static_cast<size_t>(state.packet_size - skip)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &target;
    msg.msg_namelen = state.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    msg.msg_iov = &payload;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = state.ipv6 ? SOL_IPV6 : SOL_IP;
    c->cmsg_type = state.ipv6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int hops = ttl >= 0 ? ttl : lowest_search_ttl();
    memcpy(CMSG_DATA(c), &hops, sizeof hops);

    stamp_before_send(seq);
    ssize_t sent = sendmsg(state.send_socket, &msg, 0);
    // An ICMP error that came in since the last send is also kept as the socket's
    // pending error, and the next send reports that instead of sending (its entry stays
    // queued): a stale error does not come again, one of this send does.
    if (sent < 0) sent = sendmsg(state.send_socket, &msg, 0);
    if (sent < 0) return -1;
    stamp_after_send(seq);
    return sent + skip;
}

static ssize_t connect_probe(int seq, int ttl) {
    close_tcp_probe();
    int s = open_tcp_probe_socket(ttl);
    if (s < 0) return -1;
    sockaddr_storage target{};
    socklen_t length;
    if (state.ipv6) {
        sockaddr_in6 six = state.destination6;
        six.sin6_port = htons(static_cast<uint16_t>(state.syn_port));
        memcpy(&target, &six, sizeof six);
        length = sizeof six;
    } else {
        sockaddr_in four = state.destination;
        four.sin_port = htons(static_cast<uint16_t>(state.syn_port));
        memcpy(&target, &four, sizeof four);
        length = sizeof four;
    }
    state.tcp_probe_socket = s;
    stamp_before_send(seq);
    gettimeofday(&state.tcp_probe_start, nullptr);
    if (connect(s, reinterpret_cast<sockaddr*>(&target), length) < 0 && errno != EINPROGRESS) {
        int error = errno;
        close_tcp_probe();
        errno = error;
        return -1;
    }
    return state.packet_size;
}

ssize_t queue_transmit_probe(int seq, int ttl, int protocol) {
    if (state.ipv6)
        build_probe6(seq, ttl, protocol);
    else
        build_probe(seq, ttl, protocol);
    if (refused_off_link6()) return -1;
    return state.syn_port ? connect_probe(seq, ttl) : send_datagram(seq, ttl);
}

void queue_send_probe(int seq, int ttl, int protocol) {
    send_stepping_down(seq, ttl, protocol, queue_transmit_probe, state.ipv6 ? next_lower_size6 : next_lower_plateau);
}
