// The start-up steps of an IPv6 run: the family choice, the destination, the
// sockets' options, the source, as the IPv4 steps of the same place do.
#pragma once

#include "cli/options.h"

// Whether host is an IPv6 address literal (with an optional %zone).
bool is_ipv6_literal(const char* host);

// Resolves host as IPv6 into state.destination6, destination_text and
// destination_name: a literal as typed, a name by its official name. False when
// host has no IPv6 address.
bool resolve_destination6(const char* host);

// Makes this run an IPv6 run: its raw sockets must exist unless the run uses ordinary
// ones (else status 5), -g is
// refused (status 1), with -k the raw IPv6 TCP socket must exist (else status 5), ICMP echo becomes ICMPv6 echo, and the family table and
// the two sockets of the run become the IPv6 ones.
void choose_ipv6(StartupValues* values);

// Closes the raw sockets of the family this run does not use.
void close_unused_sockets();

// The send and receive socket options of an IPv6 run; a refused one ends with status 6.
void set_socket_options6();

// The probes' source: -s (an IPv6 address, status 1 otherwise, and one of this
// host's for a caller who is not root), or the one the kernel would choose for
// the destination; then the fixed part of the probe header.
void apply_source6();

// Without -v: the kernel filter of the ICMPv6 socket, once the source is known.
void attach_filter6(int protocol);
