#include "reply/stamps.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <string.h>

#include "cli/run_records.h"

static const int stamp_slots = sizeof state.probe_stamps / sizeof state.probe_stamps[0];

static ProbeStamp& slot_of(int seq) {
    int i = seq % stamp_slots;
    return state.probe_stamps[i < 0 ? i + stamp_slots : i];
}

void enable_stamps(int icmp_socket, int send_socket) {
    int on = 1;
    // Both arrival stamps read the same clock as gettimeofday (CLOCK_REALTIME),
    // so they subtract from a fallback send time without any conversion.
    if (setsockopt(icmp_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0)
        state.arrival_stamps = 1;
    else if (setsockopt(icmp_socket, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0)
        state.arrival_stamps = 2;

    // The transmit stamp is taken where the datagram enters the device's queueing
    // discipline (TX_SCHED), not where the driver gets it: the time the host's own
    // queue holds a probe back belongs to its round trip, as a round trip measured
    // on the wire would count it, while the tool's own latency before the send
    // stays out. OPT_ID numbers the stamps by the sends the kernel took, counted
    // from 0 here, so a stamp that comes late still finds its probe; OPT_TSONLY
    // spares copying the probe back with every stamp.
    int flags = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                SOF_TIMESTAMPING_OPT_TSONLY;
    if (setsockopt(send_socket, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) {
        state.transmit_stamps = 1;
        state.transmit_keys = 0;
    }
}

void stamp_arrivals_as_icmp(int socket) {
    int on = 1;
    if (state.arrival_stamps == 1) setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (state.arrival_stamps == 2) setsockopt(socket, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
}

timeval timeval_of(const timespec& stamp) {
    return timeval{stamp.tv_sec, static_cast<suseconds_t>(stamp.tv_nsec / 1000)};
}

timeval arrival_time(const msghdr& msg) {
    if (state.arrival_stamps && !(msg.msg_flags & MSG_CTRUNC)) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                return timeval_of(stamp);
            }
            if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
                timeval stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                return stamp;
            }
        }
    }
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

void stamp_before_send(int seq) {
    ProbeStamp& s = slot_of(seq);
    s = ProbeStamp{};
    s.seq = seq;
    s.used = true;
    gettimeofday(&s.before_send, nullptr);
}

bool plausible_transmit(const timeval& before, const timeval& stamp) {
    return stamp.tv_sec > before.tv_sec || (stamp.tv_sec == before.tv_sec && stamp.tv_usec >= before.tv_usec);
}

void file_transmit_stamp(uint32_t key, const timespec& stamp) {
    ProbeStamp& s = slot_of(state.key_owner[key % stamp_slots]);
    if (!s.used || !s.keyed || s.key != key) return;
    timeval t = timeval_of(stamp);
    // A kernel that does not number raw sends would file every stamp under one
    // key; a stamp older than the send it is filed under is not its own.
    if (!plausible_transmit(s.before_send, t)) return;
    s.transmit = t;
    s.stamped = true;
}

static const uint64_t no_key = UINT64_MAX;

bool file_stamp_entry(const msghdr& msg, uint64_t* key) {
    *key = no_key;
    timespec stamp{};
    bool have_stamp = false, have_key = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            // The first of the three is the software stamp.
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            have_stamp = stamp.tv_sec != 0 || stamp.tv_nsec != 0;
        } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
                   c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
            sock_extended_err err;
            memcpy(&err, CMSG_DATA(c), sizeof err);
            if (err.ee_errno == ENOMSG && err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
                *key = err.ee_data;
                have_key = true;
            }
        }
    }
    if (have_stamp && have_key) file_transmit_stamp(static_cast<uint32_t>(*key), stamp);
    return have_key;
}

// Reads one entry of the error queue; false when none is queued. *key is the
// entry's key, or no_key.
static bool read_one_transmit_stamp(uint64_t* key) {
    alignas(cmsghdr) unsigned char control[256];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    *key = no_key;
    if (recvmsg(state.send_socket, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
    file_stamp_entry(msg, key);
    return true;
}

void read_transmit_stamps() {
    // On an ordinary socket the stamps share the error queue with the ICMP errors,
    // and the reader of that queue files them as they come.
    if (state.transmit_stamps != 1) return;
    uint64_t key;
    // Stop at the stamp of the latest send: nothing newer can be queued, and the
    // read that would only say so is saved.
    while (read_one_transmit_stamp(&key))
        if (key == static_cast<uint32_t>(state.transmit_keys - 1)) break;
}

void stamp_after_send(int seq) {
    if (!state.transmit_stamps) return;
    ProbeStamp& s = slot_of(seq);
    s.keyed = true;
    s.key = state.transmit_keys++;
    state.key_owner[s.key % stamp_slots] = seq;
    read_transmit_stamps();
}

timeval probe_send_time(int seq) {
    ProbeStamp& s = slot_of(seq);
    if (!s.used || s.seq != seq) return timeval{};  // no sendto began for seq
    if (s.keyed && !s.stamped) read_transmit_stamps();
    return s.stamped ? s.transmit : s.before_send;
}
