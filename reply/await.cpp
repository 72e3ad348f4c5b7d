#include "reply/await.h"

#include <sys/select.h>
#include <sys/socket.h>

#include "cli/run_records.h"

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

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    // A SIGINT breaks select off with EINTR, which ends the wait like a time-out.
    if (select(socket + 1, &readable, nullptr, nullptr, &left) <= 0) return 0;

    socklen_t from_length = sizeof *from;
    return static_cast<int>(recvfrom(state.icmp_socket, state.ReplyPacket, sizeof state.ReplyPacket, 0,
                                     reinterpret_cast<sockaddr*>(from), &from_length));
}
