// What an ordinary socket hands over about a probe: an ICMP error from its error
// queue, an echo reply, or how a TCP connection attempt ended; and how such an
// answer is matched to the probe waited for and laid out for the markers.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "cli/address.h"

enum class QueueEvent {
    none,
    icmp_error,   // an ICMP or ICMPv6 error the kernel filed on the socket's error queue
    echo_reply,   // an echo reply read from the ICMP datagram socket
    tcp_open,     // the probe's connection attempt was accepted
    tcp_refused,  // it was refused: the destination's reset (ECONNREFUSED)
};

// Room for what the kernel returns of an errored datagram: what the 512-byte reply
// area holds behind the laid-out headers (queue_data_offset).
inline constexpr int queue_data_room = 512 - 56;

struct QueueAnswer {
    QueueEvent event;
    Address responder;       // SO_EE_OFFENDER, the echo reply's source, the destination for TCP
    int type, code;          // ICMP or ICMPv6 type and code (errors and echo replies)
    uint32_t info;           // ee_info: the next-hop MTU of fragmentation needed and packet too big
    Address original;        // the errored datagram's destination
    uint16_t original_port;  // its destination port (UDP; 0 for the other kinds)
    int ttl;                 // the reply's TTL or hop limit; -1 when the kernel did not say
    int data_length;         // bytes held in data
    // UDP: the probe's payload as quoted (behind its UDP header); ICMP: from the quoted
    // echo request's header, or the echo reply's own header; TCP: the quoted TCP header.
    uint8_t data[queue_data_room];
    timeval arrival;         // the kernel's arrival stamp, or the clock when it gave none
};

// The ReplyCode of answer for probe seq of protocol (as the raw matchers give it: 0
// for no answer, -1 time exceeded, unreachable code + 1, the echo, too-big and TCP
// codes) when it names that probe and came after its send; 0 otherwise. ipv6: the
// run's family.
int queue_reply_code(const QueueAnswer& answer, int seq, int protocol, bool ipv6);

// Parallel mode: the sequence number of the UDP probe that answer names, or -1.
int queue_spray_sequence(const QueueAnswer& answer);

// Lays answer out in state.ReplyPacket as the ICMP message a raw socket would have
// read (IPv4 with its header, IPv6 from the ICMPv6 header on), so the markers, the
// MTU branch and the label stack read it as they read a raw reply; what the entry
// does not hold stays zero, and the quoted TOS is marked unknown (quoted_tos_unknown).
// Sets reply_icmp, reply_arrival, reply_hop_limit; returns the message's length.
int lay_out_answer(const QueueAnswer& answer, int protocol, bool ipv6);
