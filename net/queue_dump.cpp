#include "net/queue_dump.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "cli/run_records.h"

// The text of an address held in a sockaddr of either family, "?" for anything else.
static const char* text_of(const sockaddr_storage& place, char* out, size_t size, unsigned* port) {
    *port = 0;
    if (place.ss_family == AF_INET6) {
        sockaddr_in6 six;
        memcpy(&six, &place, sizeof six);
        *port = ntohs(six.sin6_port);
        return inet_ntop(AF_INET6, &six.sin6_addr, out, static_cast<socklen_t>(size));
    }
    if (place.ss_family == AF_INET) {
        sockaddr_in four;
        memcpy(&four, &place, sizeof four);
        *port = ntohs(four.sin_port);
        return inet_ntop(AF_INET, &four.sin_addr, out, static_cast<socklen_t>(size));
    }
    snprintf(out, size, "?");
    return out;
}

void dump_queue_entry(const msghdr& msg, int length, const uint8_t* data) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        bool error = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                     (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
        if (!error || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err err;
        memcpy(&err, CMSG_DATA(c), sizeof err);
        sockaddr_storage offender{}, original{};
        size_t room = c->cmsg_len - CMSG_LEN(sizeof err);
        memcpy(&offender, CMSG_DATA(c) + sizeof err, room < sizeof offender ? room : sizeof offender);
        if (msg.msg_name) memcpy(&original, msg.msg_name, msg.msg_namelen < sizeof original ? msg.msg_namelen : sizeof original);
        char from[INET6_ADDRSTRLEN], to[INET6_ADDRSTRLEN];
        unsigned from_port, to_port;
        text_of(offender, from, sizeof from, &from_port);
        text_of(original, to, sizeof to, &to_port);
        fprintf(stderr, "\nerror queue: %d bytes, origin %u from %s about %s port %u: type %u code %u info %u errno %u%s",
                length, err.ee_origin, err.ee_origin == SO_EE_ORIGIN_LOCAL ? "this host" : from, to, to_port,
                err.ee_type, err.ee_code, err.ee_info, err.ee_errno, state.LineTerminator);
        int shown = length < 8 ? length : 8;
        for (int n = 0; n < shown; n += 4) {
            unsigned long word = 0;
            for (int i = 0; i < 4; i++) word = word << 8 | (n + i < shown ? data[n + i] : 0);
            fprintf(stderr, "%2d: x%8.8lx\n", n, word);
        }
        return;
    }
}
