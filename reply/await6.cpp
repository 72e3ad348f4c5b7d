#include "reply/await6.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "cli/run_records.h"
#include "reply/await.h"
#include "reply/stamps.h"

// The IPv6 header of a reply is not delivered on a raw ICMPv6 socket: what the
// markers and the dump need of it comes as control messages.
static void read_ancillary(msghdr& msg) {
    state.reply_hop_limit = -1;
    memset(&state.reply_destination6, 0, sizeof state.reply_destination6);
    if (msg.msg_flags & MSG_CTRUNC) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IPV6) continue;
        if (c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int hops;
            memcpy(&hops, CMSG_DATA(c), sizeof hops);
            state.reply_hop_limit = hops;
        } else if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            state.reply_destination6 = info.ipi6_addr;
        }
    }
}

int await_datagram6(int socket, sockaddr_in6* from, const timeval* deadline) {
    timeval now;
    gettimeofday(&now, nullptr);
    timeval left;
    if (!remaining_time(now, *deadline, &left)) return 0;

    // With TCP SYN probes (-k) the destination's segments come on a second socket
    // under the same deadline, and go first, as over IPv4.
    pollfd readable[2] = {{socket, POLLIN, 0}, {state.segment_socket, POLLIN, 0}};
    nfds_t sockets = state.syn_port ? 2 : 1;
    timespec timeout{left.tv_sec, left.tv_usec * 1000};
    if (ppoll(readable, sockets, &timeout, nullptr) <= 0) return 0;
    bool segment = sockets == 2 && readable[1].revents;

    iovec area{state.ReplyPacket, sizeof state.ReplyPacket};
    alignas(cmsghdr) unsigned char control[arrival_control_size + 128];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &area;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t length = recvmsg(segment ? state.segment_socket : state.icmp_socket, &msg, 0);
    state.reply_on_segment_socket = segment;
    if (length >= 0) {
        state.reply_arrival = arrival_time(msg);
        read_ancillary(msg);
        clear_past_datagram(static_cast<int>(length));
    }
    return static_cast<int>(length);
}
