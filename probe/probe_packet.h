// Building and sending probe datagrams: UDP, ICMP echo, or a bare IPv4 header.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Offset of the transport header in the probe buffer (behind any source-route option).
int transport_offset();

// Builds the probe with sequence number seq and TTL ttl (-1: interface-MTU search)
// for protocol and sends it; reports failed and short sends. Ends the process only
// through path-MTU failures.
void send_probe(int seq, int ttl, int protocol);

// send_probe over any sender: ttl -1 runs the interface-MTU search; otherwise
// transmit sends probe seq, and while it fails with EMSGSIZE the packet size steps
// down to lower(size), with its note, and the same probe goes again; a failed or
// short send is reported (report_send_failure).
void send_stepping_down(int seq, int ttl, int protocol, ssize_t (*transmit)(int seq, int ttl, int protocol),
                        int (*lower)(int size));

// Builds the probe with sequence number seq and TTL ttl for protocol into
// state.ProbePacket at the current packet size, IPv4 header first; sends nothing.
void build_probe(int seq, int ttl, int protocol);

// Builds the probe at the current packet size and hands it to sendto once;
// returns what sendto returned (errno set on -1). ttl -1 writes time to live 0.
ssize_t transmit_probe(int seq, int ttl, int protocol);

// The sequence field of echo probe seq, of either family: its number plus the run's
// echo_sequence_base, in 16 bits.
uint16_t echo_sequence_field(int seq);

// Prints the message for a send that failed with another error than EMSGSIZE or
// wrote short, and keeps its errno (-1 for a short send) in send_error; false, with
// send_error 0, when the send was whole.
bool report_send_failure(ssize_t sent);

// Whether a send that failed with error was refused by the route (no route to the
// network or host) or by a local policy (a firewall, -r off the local link): no later
// send at that TTL can do better.
bool send_refused_by_route(int error);

// Ends the trace as a fatal error, with the message "sendto: " and the text of error:
// for a run whose every probe of the first TTL the route or a policy refused.
[[noreturn]] void end_trace_refused(int error);

// RFC 1071 checksum of word_count 16-bit words at start, stored at result (which
// may lie inside the summed words) in memory order.
void internet_checksum(const uint8_t* start, int word_count, uint8_t* result);
