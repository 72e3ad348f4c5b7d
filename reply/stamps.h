// The two instants a round-trip time is made of: the kernel's software stamp of a
// probe's transmit and of a reply's arrival, with the clock as fallback for each.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

// Asks the kernel to stamp every arrival on icmp_socket and every transmit on
// send_socket. A refused option is silent: the clock stands in for that stamp.
void enable_stamps(int icmp_socket, int send_socket);

// Asks for arrival stamps on another receive socket (the raw TCP one of -k) in
// the form the ICMP socket got them, so that every reply's time reads one clock.
void stamp_arrivals_as_icmp(int socket);

// Room for the control messages recvmsg returns with an arrival stamp.
inline constexpr size_t arrival_control_size = 64;

// The arrival time of the datagram recvmsg just returned into msg: the kernel's
// stamp when msg carries one, otherwise the clock read now.
timeval arrival_time(const msghdr& msg);

// Called right before the sendto of probe seq: the clock read here is the
// probe's send time unless the kernel stamps its transmit.
void stamp_before_send(int seq);

// Called after a sendto of probe seq that the kernel took; collects transmit stamps already queued.
void stamp_after_send(int seq);

// Files the transmit stamp that the error-queue entry msg (read with MSG_ERRQUEUE)
// carries; true when the entry is a transmit stamp at all, with *key its key.
bool file_stamp_entry(const msghdr& msg, uint64_t* key);

// Reads every transmit stamp the send socket holds, without waiting; nothing
// while the stamps share their queue with ICMP errors (transmit_stamps 2).
void read_transmit_stamps();

// The send time of probe seq: its kernel transmit stamp, or the clock read right before its sendto.
timeval probe_send_time(int seq);

// The microsecond time of a kernel stamp, cut as gettimeofday cuts the clock.
timeval timeval_of(const timespec& stamp);

// Whether a kernel transmit stamp can belong to a probe whose sendto began at
// before: the kernel stamps after the call began, never earlier.
bool plausible_transmit(const timeval& before, const timeval& stamp);

// Files the transmit stamp that the kernel reported under key (its count of
// stamped sends, from 0); a key that names no probe sent is dropped.
void file_transmit_stamp(uint32_t key, const timespec& stamp);
