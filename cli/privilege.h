// The privilege the raw sockets need: opening them while it is held, giving it up
// for good, and what a caller who is not root may still ask of the sockets.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <span>

// Opens the raw ICMP receive socket and the raw IPv4 send socket, or ends (10 or 5);
// where the kernel refuses raw sockets for want of privilege (EPERM, EACCES), sets
// state.error_queue and opens nothing.
void open_sockets();

// Sets all three user IDs and all three group IDs to the caller's real ones and
// verifies them; for a caller who is not root, first makes the process non-dumpable
// and afterwards drops every capability. Sets state.unprivileged_caller. Ends with
// "setuid" and the error number, or with 1 when the capabilities cannot be dropped.
void give_up_privilege();

// For a caller who is not root: ends with status 1 and "Cannot assign requested
// address" unless the kernel would itself send from source toward the probes' first
// hop (the header's destination field, written already). Root may write any source.
void check_source_address(in_addr_t source, const char* text);

// Whether option (length bytes, padded) is a loose source route the kernel's
// option parser accepts on a socket: one LSRR option, pointer 4, whole addresses.
bool source_route_form_valid(const uint8_t* option, int length);

// Ends with "hopscan: lsrr options" and status 5 unless the source route is one the
// kernel accepts: asked of the kernel (at option level) for root, checked by form
// for any other caller.
void check_source_route(int level, const uint8_t* option, int length);

// Whether the IP header quoted at quoted in area, in a message that ends at end, is
// that of a probe of another protocol than UDP and ICMP sent by this run: its IP ID
// is the identifier, and what the quote holds of the 8 bytes behind it is zero.
bool quotes_other_probe(std::span<const uint8_t> area, int quoted, int end);

// Whether the verbose dump may describe the ICMP message of l bytes at h in area:
// anything for root; for any other caller only an ICMP error that quotes a probe of
// this run: its protocol and its identifier (the UDP source port, the echo
// identifier, or for another protocol the IP ID), all inside the message.
bool dump_allowed(std::span<const uint8_t> area, int h, int l, int protocol);
