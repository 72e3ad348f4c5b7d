// The probe identifier: chosen from the process ID and held for the whole run,
// so that no other local user can send datagrams that carry it.
#pragma once

#include <stdint.h>

// The identifier a probe protocol's datagrams carry: (pid AND 0xffff) OR 0x8000
// unless another socket holds it, then the next free one above it (wrapping within
// 0x8000 to 0xffff). For UDP a datagram socket bound to it as its port, for ICMP an
// ICMP datagram socket with it as its echo identifier (where the host lets this
// caller open one; else the run's echo sequence base is drawn at random), for TCP
// SYN probes (-k) a TCP socket bound to it as its port, for any other protocol a UDP
// socket bound to it as the lock among runs of this tool, stay open until the process ends. Ends with status 1 when every
// identifier is taken or no socket can be made.
uint16_t reserve_ident(int protocol, uint16_t first);

// Whether ident is a destination port of this run's UDP probes (the base port, or
// with -F nothing else, plus any probe number of the run), which the identifier keeps
// clear of, so that a probe to this host is not taken by the holding socket.
bool is_probe_port(int protocol, uint16_t ident);

// Tries bind_one(protocol, ident) from first on, passing over the probe ports of the
// run and moving to the next identifier while the result is -EADDRINUSE; returns the
// first identifier bound. For SYN probes under -D it holds a block of syn_flow_limit
// ports instead, from a multiple of syn_flow_limit at or below first, block by block. bind_one returns a
// descriptor, or minus the error number. With echo, an ICMP datagram socket this
// caller may not open leaves first as it is, and draws a random echo_sequence_base:
// there is nothing to hold then. Ends with
// status 1 on any other error, or when every identifier is taken.
uint16_t hold_free_ident(int (*bind_one)(int protocol, uint16_t ident), int protocol, bool echo, uint16_t first);
