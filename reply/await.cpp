#include "reply/await.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "cli/run_records.h"
#include "reply/stamps.h"

bool remaining_time(const timeval& now, const timeval& deadline, timeval* left) {
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_usec > deadline.tv_usec))
        return false;
    left->tv_sec = deadline.tv_sec - now.tv_sec;
    if (deadline.tv_usec >= now.tv_usec) {
        left->tv_usec = deadline.tv_usec - now.tv_usec;
    } else {
        left->tv_usec = 1000000 - now.tv_usec + deadline.tv_usec;
        left->tv_sec--;
    }
    return true;
}

int await_datagram(int socket, sockaddr_in* from, const timeval* deadline) {
    timeval now;
    gettimeofday(&now, nullptr);
    timeval left;
    if (!remaining_time(now, *deadline, &left)) return 0;

    // poll, not select: an fd_set holds descriptors below FD_SETSIZE only, and a
    // caller may start the tool with that many open. A SIGINT breaks the wait off
    // with EINTR, which ends it like a time-out.
    pollfd readable{socket, POLLIN, 0};
    timespec timeout{left.tv_sec, left.tv_usec * 1000};
    if (ppoll(&readable, 1, &timeout, nullptr) <= 0) return 0;

    iovec area{state.ReplyPacket, sizeof state.ReplyPacket};
    alignas(cmsghdr) unsigned char control[arrival_control_size];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &area;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t length = recvmsg(state.icmp_socket, &msg, 0);
    if (length >= 0) {
        state.reply_arrival = arrival_time(msg);
        clear_past_datagram(static_cast<int>(length));
    }
    return static_cast<int>(length);
}

void clear_past_datagram(int length) {
    // Several rules read a little past a short datagram (a quote cut inside the
    // echo identifier, an MPLS entry behind a cut extension). Zeros there make
    // every result a function of this datagram alone: never of what an earlier
    // one left, which may be another user's and which the socket filter decides.
    // Past the previous datagram's end the area holds zeros already, so only the
    // stretch up to there is cleared; a datagram as long as the last costs nothing.
    if (length < 0) return;
    size_t end = static_cast<size_t>(length) < sizeof state.ReplyPacket ? static_cast<size_t>(length)
                                                                          : sizeof state.ReplyPacket;
    if (state.reply_extent > end) memset(state.ReplyPacket + end, 0, state.reply_extent - end);
    state.reply_extent = end;
}

void size_receive_buffer(int socket) {
    // Room for the answers of the largest parallel burst (511) and then some,
    // at the few hundred bytes to two kilobytes the kernel charges for each
    // small datagram. The kernel caps SO_RCVBUF at its configured maximum;
    // a caller who may lift that (root) gets the full size.
    int bytes = 1 << 20;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
