// The pieces of a trace that differ by address family, chosen once at start-up:
// the hop loop and parallel probing call through this table and never ask which
// family they serve.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include "cli/address.h"

struct Family {
    int af;              // AF_INET or AF_INET6
    int lowest_mtu;      // the interface search's lower bound, never sent itself: 68, 1280
    // Builds and sends probe seq (ttl -1: the interface-MTU search), as send_probe.
    void (*send_probe)(int seq, int ttl, int protocol);
    // Builds the probe at the current size and hands it to sendto once, as transmit_probe.
    ssize_t (*transmit_probe)(int seq, int ttl, int protocol);
    // Waits for the next datagram on icmp_socket up to deadline, as await_datagram;
    // the sender goes to *from, which keeps its value when nothing is read.
    int (*await_datagram)(Address* from, const timeval* deadline);
    // The ReplyCode of the datagram in ReplyPacket for probe seq; 0 for no answer.
    int (*match_reply)(int length, const Address& from, int seq, int protocol);
    // The responder piece of the hop line, unless it is the one printed last.
    void (*print_hop_address)(const Address& from);
    // The MPLS label piece of a time-exceeded reply of length bytes.
    void (*print_mpls_label)(int length);
    // The TOS note and the marker of an answer with ReplyCode code; counts it.
    void (*print_markers)(int code);
    // The marker piece of unreachable ReplyCode code as a hop line shows it, written
    // into room when it holds the code; null for port unreachable.
    const char* (*unreachable_marker)(int code, char* room, size_t size);
};

extern const Family ipv4_family;
extern const Family ipv6_family;

// The family of this run: IPv4 until start-up chooses IPv6.
extern const Family* family;
