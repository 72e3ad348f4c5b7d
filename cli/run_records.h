// The two process-wide records of a run: the settings with their built-in
// defaults and constant tables, and the state of the run (zero at start).
// Every part of the tool reads and writes them directly.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include "cli/address.h"
#include "report/answer_facts.h"
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

// The version string that the usage text shows.
inline constexpr const char* hopscan_version = "3.1.7 BASE+xq_alpha0.2+vk_beta0.1";

// Upper bound of probes in parallel mode, and of -q while parallel mode is on.
inline constexpr int spray_probe_limit = 512;

struct RunSettings {
    // probing
    uint32_t nprobes = 3;
    uint32_t start_ttl = 1;
    uint32_t max_ttl = 64;
    uint16_t port = 33434;
    float wait = 3.0f;
    int print_each_time = 1;

    // path MTU: the RFC 1191 plateaus, descending, ended by -1
    int MtuPlateaus[12] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 68, -1};

    // origin AS lookup
    char no_origin_text[16] = "<NONE>";
    // whois host used when RA_SERVER is not set: the public routing registry
    const char* default_whois_server = "whois.radb.net";

    // reverse names
    int domain_pending = 1;
};

// One parallel-mode probe, indexed by its sequence number.
struct SprayRecord {
    uint8_t ttl;
    timeval sent;
    timeval received;
    sockaddr_in responder;      // IPv4: only its address is set
    Address responder_address;  // the responder of either family; all zero while no reply was recorded
    ReplyFacts facts;           // how the reply recorded arrived
    int reply_code;             // the recorded reply's ReplyCode: -1 time exceeded, unreachable code + 1
    bool unsent;                // the send failed: no reply could come
};

// One probe's send instants, kept by sequence number modulo 512.
struct ProbeStamp {
    int seq;
    bool used;         // seq names a probe whose sendto began
    bool keyed;        // the kernel took the sendto and numbered its transmit with key
    bool stamped;      // the kernel reported the transmit in transmit
    uint32_t key;
    timeval before_send;  // the clock right before sendto: the fallback
    timeval transmit;
};

struct RunState {
    // options
    int spray_mode;
    const char* src_addr;
    int mtu_discovery;
    int check_mode;
    int packet_stats;
    int abort_on_silence;
    int next_hop_on_success;
    int usec_times;
    int owner_lookup;
    int as_lookup;
    int socket_options;  // 1: SO_DEBUG (-d), 2: SO_DONTROUTE (-r)
    int numeric;
    int verbose;
    int json_output;  // -j: one JSON document on standard output instead of the hop lines
    char LineTerminator[32];
    uint8_t lsrr_option[40];
    int family_choice;  // 4 after -4, 6 after -6 (the last one counts), 0 without either
    int flow_stable;  // -F: every probe keeps what load balancers hash
    int multipath;    // -D: every branch of load-balanced hops; sets flow_stable too
    int nprobes_given;  // -q was given: -D keeps its value instead of one probe per flow

    // start-up
    int unprivileged_caller;  // 1 when the caller is not root: what it may see and send is narrowed
    int icmp_socket;
    int send_socket;
    int ip_option_length;
    sockaddr_in destination;
    char destination_text[256];
    const char* destination_name;
    int packet_size;
    uint8_t* ProbePacket;
    size_t probe_buffer_length;
    uint8_t last_tos;
    uint16_t ident;
    in_addr source4;              // IPv4: the probes' source, -s or the kernel's choice; 0 while unknown
    uint16_t echo_sequence_base;  // added to an echo probe's number: random where the identifier is not held

    // IPv6: its sockets are opened with the IPv4 ones; the run's family decides which
    // pair becomes icmp_socket and send_socket, and the other pair is closed
    int ipv6;                   // 1 when this run traces over IPv6
    Address destination_address;  // the destination of either family
    int icmp6_socket;           // -1 when it could not be opened; icmp6_error holds why
    int send6_socket;           // -1 when it could not be opened; send6_error holds why
    int icmp6_error;
    int send6_error;
    sockaddr_in6 destination6;
    in6_addr source6;           // the probes' source: -s, or the one the kernel would choose
    uint8_t traffic_class;      // -t
    uint32_t flow_label;        // 20 bits; 0 unless a probe kind asks for another

    // probe sends
    int send_error;  // errno of the last probe's failed send, -1 for a short one; 0 when it left whole
    int off_link6;   // -r over IPv6: 1 when the destination is on no local link, so no probe may leave

    // hop loop
    volatile sig_atomic_t interrupt_count;
    volatile sig_atomic_t ending_signal;  // -j: SIGTERM, SIGHUP or a second SIGINT asks to end; 0 for none
    int silent_hops;
    int timeouts;
    double answered_percent;
    int sequence;  // number of the last probe sent; the first probe is 1

    // reply wait and matching
    uint8_t ReplyPacket[512];
    int reply_icmp;
    int reply_hop_limit;        // IPv6: the hop limit the last datagram arrived with, -1 unknown
    in6_addr reply_destination6;  // IPv6: the destination the last datagram was sent to
    size_t reply_extent;  // ReplyPacket holds zeros from here on: the end of the datagram read last
    ReplyFacts reply_facts;  // how the datagram matched last arrived: TTL, ICMP type and code

    // kernel time stamps
    int arrival_stamps;            // 1: SO_TIMESTAMPNS, 2: SO_TIMESTAMP, 0: the clock after the read
    int transmit_stamps;           // 1: the send socket reports software transmit stamps; 2: on an error queue shared with ICMP errors
    uint32_t transmit_keys;        // sends the kernel took since then: the next key it gives
    ProbeStamp probe_stamps[512];  // by sequence number modulo 512
    int key_owner[512];            // the sequence number sent under key k, at k modulo 512
    timeval reply_arrival;         // arrival of the datagram last read into ReplyPacket

    // TCP SYN probes (-k); syn_port is 0 without -k, and the rest then unused
    int syn_port;                // destination port of every SYN probe; 0: no -k
    int segment_socket;          // the raw TCP receive socket, when syn_port is set
    int segment_socket_error;    // errno of its opening; 0 when it opened
    uint32_t syn_sequence_base;  // TCP sequence number of probe 0, random per run
    int segment6_socket;         // the raw IPv6 TCP socket until an IPv6 -k run takes segment_socket's number
    int segment6_error;          // errno of its opening; 0 when it opened
    int reply_on_segment_socket;  // IPv6: 1 when the datagram last read came from the raw TCP socket

    // multipath discovery (-D): the flow number of each probe, by sequence number modulo 512
    uint16_t probe_flow[512];

    // ordinary sockets: chosen at start-up when the raw sockets are refused for want of
    // privilege; the probes go out on a UDP, ICMP datagram or TCP socket (send_socket,
    // which icmp_socket names too), and what answers them comes on its error queue
    int error_queue;          // 1: this run traces with ordinary sockets
    int quoted_tos_unknown;   // 1: an answer does not show the TOS its quote holds: no TOS note
    int echo_probes;          // 1: the socket is an ICMP datagram socket ("ping socket")
    int tcp_probe_socket;     // -k: the TCP socket of the probe in flight; -1 between probes
    timeval tcp_probe_start;  // -k: when that probe's connect() was made

    // reply markers
    int reached_count;
    int unreachable_count;

    // path MTU discovery
    int pending_mtu;

    // MPLS labels
    uint64_t last_mpls_label;
    uint32_t last_mpls_exp;

    // parallel probing; rtn holds nprobes slots per probed TTL, from start_ttl on
    SprayRecord spray[512];
    int rtn[512];
    uint32_t answered_ttls;
    int lowest_unreach_ttl;

    // hop identification
    sockaddr_in last_hop_addr;
    in6_addr last_hop_addr6;    // the IPv6 responder printed last; cleared with last_hop_addr
    char hop_name_text[50];
    char hop_whole_name[1025];  // the same name not cut to 49 characters (NI_MAXHOST)
    char local_domain[257];
    char origin_query_text[INET6_ADDRSTRLEN];  // a dotted quad, or an IPv6 address's text
    char whois_reply[8192];
    char origin_list[112];
    OriginNumbers origin_numbers;  // the numbers of the list's origins, found beside it
    // RNAME bytes of the SOA found last, at most 255, with a 0 byte behind them; a
    // label may hold 0 bytes itself, so owner_mailbox_length is what counts.
    char owner_mailbox[256];
    size_t owner_mailbox_length;
    long owner_label_end;  // offset of the dot behind the first label; -1 for the root name
    // the shaped owner as printed: every stored byte takes at most 4 characters (\DDD)
    char owner_printed[4 * 255 + 1];
};

extern RunSettings settings;
extern RunState state;

// The usage text, a printf format whose one conversion takes the version string.
extern const char* const usage_text;

// ICMP type names for the verbose dump, indexed by type 0 to 16.
extern const char* const IcmpTypeNames[17];
