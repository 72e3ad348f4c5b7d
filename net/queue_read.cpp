#include "net/queue_read.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "reply/await.h"
#include "reply/stamps.h"

static Address address_of(const sockaddr_storage& place) {
    if (place.ss_family == AF_INET6) {
        sockaddr_in6 six;
        memcpy(&six, &place, sizeof six);
        return address_from_ipv6(six.sin6_addr);
    }
    sockaddr_in four;
    memcpy(&four, &place, sizeof four);
    return address_from_ipv4(four.sin_addr);
}

static uint16_t port_of(const sockaddr_storage& place) {
    sockaddr_in four;  // sin_port and sin6_port lie at the same offset
    memcpy(&four, &place, sizeof four);
    return ntohs(four.sin_port);
}

// The reply's TTL or hop limit from the control messages, -1 without one.
static int reply_ttl(const msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        bool ttl = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) ||
                   (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT);
        if (ttl && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int value;
            memcpy(&value, CMSG_DATA(c), sizeof value);
            return value;
        }
    }
    return -1;
}

bool decode_queue_entry(const msghdr& msg, int length, QueueAnswer* answer) {
    const sockaddr_storage& original = *static_cast<const sockaddr_storage*>(msg.msg_name);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        bool error = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                     (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
        if (!error || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err err;
        memcpy(&err, CMSG_DATA(c), sizeof err);
        int origin = state.ipv6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP;
        if (err.ee_origin != origin) return false;
        // The offender's address follows the error in the same message (SO_EE_OFFENDER).
        size_t offender_length = state.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (c->cmsg_len < CMSG_LEN(sizeof err + offender_length)) return false;
        sockaddr_storage offender{};
        memcpy(&offender, CMSG_DATA(c) + sizeof err, offender_length);
        if (offender.ss_family != (state.ipv6 ? AF_INET6 : AF_INET)) return false;
        if (msg.msg_namelen < offender_length || original.ss_family != offender.ss_family) return false;
        answer->event = QueueEvent::icmp_error;
        answer->responder = address_of(offender);
        answer->type = err.ee_type;
        answer->code = err.ee_code;
        answer->info = err.ee_info;
        answer->original = address_of(original);
        answer->original_port = state.syn_port ? 0 : port_of(original);
        answer->ttl = reply_ttl(msg);
        answer->data_length = length < queue_data_room ? length : queue_data_room;
        answer->arrival = arrival_time(msg);
        return true;
    }
    return false;
}

void close_tcp_probe() {
    if (state.tcp_probe_socket < 0) return;
    linger off{1, 0};
    setsockopt(state.tcp_probe_socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(state.tcp_probe_socket);
    state.tcp_probe_socket = -1;
}

// A receive header over one area, with room for the sender's address and the control
// messages (the kernel's stamps, the reply TTL, the extended error).
static msghdr receive_header(sockaddr_storage* from, iovec* area, void* control, size_t control_length) {
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = area;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = control_length;
    return msg;
}

// Reads one entry of the error queue. 1: an ICMP error in *answer; 0: another entry
// (taken: a transmit stamp is filed); -1: the queue is empty.
static int read_error_queue(int socket, QueueAnswer* answer) {
    sockaddr_storage original{};
    iovec area{answer->data, sizeof answer->data};
    alignas(cmsghdr) unsigned char control[512];
    msghdr msg = receive_header(&original, &area, control, sizeof control);
    ssize_t length = recvmsg(socket, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (length < 0) return -1;
    uint64_t key;
    if (file_stamp_entry(msg, &key)) return 0;
    return decode_queue_entry(msg, static_cast<int>(length), answer) ? 1 : 0;
}

// Reads one datagram from the socket itself: on an ICMP datagram socket an echo reply
// (1, in *answer); anything else, such as a datagram another host sent to the UDP
// socket's port, is read and dropped, and a failed read takes nothing (0).
static int read_datagram(int socket, QueueAnswer* answer) {
    sockaddr_storage source{};
    iovec area{answer->data, sizeof answer->data};
    alignas(cmsghdr) unsigned char control[256];
    msghdr msg = receive_header(&source, &area, control, sizeof control);
    // A receive that fails reports the socket's pending error: an ICMP error whose entry
    // stays on the error queue, read there next. Nothing was taken, and the wait goes on.
    ssize_t length = recvmsg(socket, &msg, MSG_DONTWAIT);
    if (length < 0) return 0;
    bool echo = state.syn_port == 0 && state.echo_probes;
    if (!echo || length < 8 || source.ss_family != (state.ipv6 ? AF_INET6 : AF_INET)) return 0;
    answer->event = QueueEvent::echo_reply;
    answer->responder = address_of(source);
    answer->type = answer->data[0];
    answer->code = answer->data[1];
    answer->info = 0;
    answer->original = answer->responder;
    answer->original_port = 0;
    answer->ttl = reply_ttl(msg);
    answer->data_length = static_cast<int>(length);
    answer->arrival = arrival_time(msg);
    return 1;
}

// The TCP probe's connection attempt has ended (the socket is writable or in error):
// its outcome, once the error queue holds no ICMP error about it.
static int read_tcp_outcome(QueueAnswer* answer) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(state.tcp_probe_socket, SOL_SOCKET, SO_ERROR, &error, &size);
    timeval now;
    gettimeofday(&now, nullptr);
    // Accepted only when connected: an attempt the kernel gave up leaves no error
    // once its ICMP error has been read from the queue.
    sockaddr_storage peer;
    socklen_t peer_size = sizeof peer;
    bool connected =
        error == 0 && getpeername(state.tcp_probe_socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
    int result = 0;
    if (connected || error == ECONNREFUSED) {
        answer->event = connected ? QueueEvent::tcp_open : QueueEvent::tcp_refused;
        answer->responder = state.destination_address;
        answer->type = answer->code = 0;
        answer->info = 0;
        answer->original = state.destination_address;
        answer->original_port = 0;
        answer->ttl = -1;
        answer->data_length = 0;
        // No stamp comes with a connection's outcome: the clock when it is seen.
        answer->arrival = now;
        result = 1;
    }
    close_tcp_probe();
    return result;
}

int await_queue_answer(QueueAnswer* answer, const timeval& deadline) {
    for (;;) {
        int socket = state.syn_port ? state.tcp_probe_socket : state.send_socket;
        if (socket < 0) return 0;
        // Whatever the queue already holds goes first.
        int queued;
        while ((queued = read_error_queue(socket, answer)) == 0) {
        }
        if (queued == 1) {
            if (state.syn_port) close_tcp_probe();  // the kernel has given the attempt up
            return 1;
        }
        timeval end = deadline;
        if (state.syn_port) {
            timeval life = state.tcp_probe_start;
            life.tv_usec += tcp_probe_life_us;
            if (life.tv_usec >= 1000000) {
                life.tv_sec += life.tv_usec / 1000000;
                life.tv_usec %= 1000000;
            }
            if (timercmp(&life, &end, <)) end = life;
        }
        timeval now, left;
        gettimeofday(&now, nullptr);
        if (!remaining_time(now, end, &left)) {
            if (state.syn_port && timercmp(&end, &deadline, <)) close_tcp_probe();
            return 0;
        }
        pollfd ready{socket, static_cast<short>(state.syn_port ? POLLOUT : POLLIN), 0};
        timespec timeout{left.tv_sec, left.tv_usec * 1000};
        int n = ppoll(&ready, 1, &timeout, nullptr);
        if (n < 0) return 0;  // a signal: ends the wait as a time-out does
        if (n == 0) continue;  // the end of the wait or of the probe's life: decided above
        if (state.syn_port) {
            // A TCP probe's attempt has ended: with an ICMP error, which the error queue
            // holds (MSG_PEEK does not apply there: a read takes the entry), or with
            // its outcome. Reading the entry also clears the socket's error.
            if (ready.revents & POLLERR) {
                int queued_now = read_error_queue(socket, answer);
                if (queued_now == 1) {
                    close_tcp_probe();
                    return 1;
                }
                if (queued_now == 0) continue;
            }
            if (ready.revents & (POLLOUT | POLLHUP | POLLERR)) return read_tcp_outcome(answer);
            continue;
        }
        if (ready.revents & POLLIN) {
            int read = read_datagram(socket, answer);
            if (read != 0) return read;
        }
    }
}
