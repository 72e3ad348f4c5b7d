#include "cli/startup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/multipath_setup.h"
#include "cli/family.h"
#include "cli/options.h"
#include "cli/privilege.h"
#include "cli/privilege6.h"
#include "cli/probe_ident.h"
#include "cli/probe_ident6.h"
#include "cli/route_source.h"
#include "cli/run_records.h"
#include "cli/standard_fds.h"
#include "cli/startup6.h"
#include "cli/syn_setup.h"
#include "cli/syn_setup6.h"
#include "cli/wire.h"
#include "net/queue_start.h"
#include "probe/flow_probe.h"
#include "probe/hop_loop.h"
#include "probe/interrupt.h"
#include "probe/multipath.h"
#include "probe/probe_packet6.h"
#include "probe/spray.h"
#include "probe/tcp_syn_probe.h"
#include "reply/await.h"
#include "reply/reply_filter.h"
#include "reply/segment_socket.h"
#include "reply/segment_socket6.h"
#include "reply/stamps.h"
#include "report/pending_lines.h"
#include "report/report.h"

// An IPv4-mapped address (RFC 4291, 2.5.5.2) names an IPv4 host: a raw IPv6
// socket cannot send to it, so the run goes over IPv4 to the embedded address,
// and -6, which asks for IPv6, finds no destination in it.
static bool take_mapped_destination(const char* program, const char* host) {
    if (!IN6_IS_ADDR_V4MAPPED(&state.destination6.sin6_addr)) return false;
    if (state.family_choice == 6) fail(1, "%s: unknown host %s%s", program, host, state.LineTerminator);
    memset(&state.destination, 0, sizeof state.destination);
    state.destination.sin_family = AF_INET;
    memcpy(&state.destination.sin_addr, state.destination6.sin6_addr.s6_addr + 12, 4);
    memset(&state.destination6, 0, sizeof state.destination6);
    return true;
}

static void resolve_destination(const char* program, const char* host) {
    // A literal of the other family names no host that could be traced as asked.
    in_addr literal4;
    if (state.family_choice == 6 && inet_aton(host, &literal4))
        fail(1, "%s: %s: address family not valid with -6%s", program, host, state.LineTerminator);
    if (state.family_choice == 4 && is_ipv6_literal(host))
        fail(1, "%s: %s: address family not valid with -4%s", program, host, state.LineTerminator);
    // -6, or an IPv6 literal without -4, makes an IPv6 run.
    if (state.family_choice == 6 || (state.family_choice == 0 && is_ipv6_literal(host))) {
        if (!resolve_destination6(host)) fail(1, "%s: unknown host %s%s", program, host, state.LineTerminator);
        if (!take_mapped_destination(program, host)) state.ipv6 = 1;
        return;
    }
    memset(&state.destination, 0, sizeof state.destination);
    state.destination.sin_family = AF_INET;
    in_addr_t addr = inet_addr(host);
    if (addr != INADDR_NONE) {
        state.destination.sin_addr.s_addr = addr;
        snprintf(state.destination_text, sizeof state.destination_text, "%s", host);
        state.destination_name = state.destination_text;
        return;
    }
    hostent* entry = gethostbyname(host);
    // A name is IPv4 first; one with no IPv4 address but an IPv6 one traces over IPv6.
    if (!entry && state.family_choice == 0 && resolve_destination6(host)) {
        if (!take_mapped_destination(program, host)) state.ipv6 = 1;
        return;
    }
    if (!entry) fail(1, "%s: unknown host %s%s", program, host, state.LineTerminator);
    state.destination.sin_family = static_cast<sa_family_t>(entry->h_addrtype);
    if (entry->h_addr_list[0])
        memcpy(&state.destination.sin_addr, entry->h_addr_list[0],
               entry->h_length < 4 ? entry->h_length : 4);
    state.destination_name = entry->h_name;
}

// Each test that holds switches parallel mode off; all of them run and may print.
static void check_spray_compatibility(const StartupValues& values) {
    uint32_t product = settings.nprobes * settings.max_ttl;
    if (product >= static_cast<uint32_t>(spray_probe_limit)) {
        fprintf(stderr, "Spray mode limited to %d packets.\n", spray_probe_limit);
        fprintf(stderr, "Max TTL of %d with %d probes = %d\n", settings.max_ttl, settings.nprobes, product);
        fprintf(stderr, "Disabling spray mode.\n");
        state.spray_mode = 0;
    }
    if (state.packet_stats) {
        fprintf(stderr, "spray and packet stats are incompatible.\n");
        state.spray_mode = 0;
    }
    if (state.mtu_discovery) {
        fprintf(stderr, "spray and MTU discovery are incompatible.\n");
        state.spray_mode = 0;
    }
    if (values.gateways > 0) {
        fprintf(stderr, "spray and loose source are incompatible.\n");
        state.spray_mode = 0;
    }
    if (values.protocol != 17) {
        fprintf(stderr, "spray mode requires UDP packets.  Disabled.\n");
        state.spray_mode = 0;
    }
}

static void allocate_probe_buffer(int tos) {
    // 92 is above every size floor; an even length lets the ICMP checksum,
    // which sums whole 16-bit words, end inside the buffer.
    size_t length = state.packet_size >= 92 ? state.packet_size : 92;
    length = (length + 1) & ~static_cast<size_t>(1);
    state.ProbePacket = static_cast<uint8_t*>(malloc(length));
    if (!state.ProbePacket) fail_errno("hopscan: malloc", 1);
    memset(state.ProbePacket, 0, length);
    state.probe_buffer_length = length;
    std::span<uint8_t> probe(state.ProbePacket, length);
    write_bytes(probe, 16, &state.destination.sin_addr, 4);
    write_u8(probe, 1, static_cast<uint8_t>(tos));
    state.last_tos = static_cast<uint8_t>(tos);
}

// Completes the source-route option, has it checked, and writes
// it into the probe header. Linux refuses every send on a header-included socket
// that carries IP_OPTIONS, and never inserts them itself, so the probes carry the
// option in their own header, as a BSD stack would put it on the wire: the first
// gateway in the destination field, the remaining gateways and the destination
// in the route data.
static void install_source_route(unsigned gateways) {
    size_t route_end = 3 + 4 * gateways;
    memcpy(state.lsrr_option + route_end, &state.destination.sin_addr, 4);
    int length = 3 + 4 * (gateways + 1);
    state.lsrr_option[1] = static_cast<uint8_t>(length);
    state.ip_option_length = (length + 3) & ~3;

    protoent* ip = getprotobyname("ip");
    if (!ip) fail_errno("hopscan: unknown protocol ip", 10);
    check_source_route(ip->p_proto, state.lsrr_option, state.ip_option_length);

    std::span<uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    write_bytes(probe, 16, state.lsrr_option + 3, 4);  // first gateway
    write_u8(probe, 20, 131);
    write_u8(probe, 21, static_cast<uint8_t>(length - 4));
    write_u8(probe, 22, 4);
    write_bytes(probe, 23, state.lsrr_option + 7, 4 * gateways);
}

static void set_int_option(int level, int name, int value, const char* prefix) {
    if (setsockopt(state.send_socket, level, name, &value, sizeof value) < 0) fail_errno(prefix, 6);
}

static void print_banner() {
    char address[INET6_ADDRSTRLEN];
    if (state.ipv6)
        inet_ntop(AF_INET6, &state.destination6.sin6_addr, address, sizeof address);
    else
        snprintf(address, sizeof address, "%s", inet_ntoa(state.destination.sin_addr));
    fprintf(stderr, "hopscan to %s (%s)", state.destination_name, address);
    if (state.src_addr) fprintf(stderr, " from %s", state.src_addr);
    fprintf(stderr, ", %d hops max", settings.max_ttl);
    if (!state.mtu_discovery) fprintf(stderr, ", %d byte packets", state.packet_size);
    fprintf(stderr, "%s", state.LineTerminator);
    fflush(stderr);
}

// The source of an IPv4 run's probes, in their header: -s, checked, else the kernel's
// choice for the first hop (the destination, or the first gateway of a source route),
// which IP_HDRINCL and the ordinary sockets leave to it. Every quote must name it, so
// the run learns it now (the document of -j names it too).
static void apply_source4() {
    if (state.src_addr) {
        in_addr_t source = inet_addr(state.src_addr);
        if (source == INADDR_NONE) fail(1, "hopscan: unknown host %s%s", state.src_addr, state.LineTerminator);
        check_source_address(source, inet_ntoa(in_addr{source}));
        write_bytes(std::span<uint8_t>(state.ProbePacket, state.probe_buffer_length), 12, &source, 4);
    }
    settle_probe_source();
}

// The send socket's options, the reply filter and the source address of an IPv4 run.
static void set_socket_options(const StartupValues& values) {
    set_int_option(SOL_SOCKET, SO_SNDBUF, state.packet_size, "hopscan: SO_SNDBUF");
    set_int_option(IPPROTO_IP, IP_HDRINCL, 1, "hopscan: IP_HDRINCL");
    // Linux caches the next-hop MTU of a fragmentation-needed error that quotes
    // ICMP (or GRE) for ten minutes and then refuses larger sends with EMSGSIZE;
    // probing mode sizes each send by the device alone, so the interface search
    // finds the interface and every probe leaves at the size chosen for it.
    set_int_option(IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, "hopscan: IP_MTU_DISCOVER");
    if (state.socket_options & 1) set_int_option(SOL_SOCKET, SO_DEBUG, 1, "hopscan: SO_DEBUG");
    if (state.socket_options & 2) set_int_option(SOL_SOCKET, SO_DONTROUTE, 1, "hopscan: SO_DONTROUTE");
    enable_stamps(state.icmp_socket, state.send_socket);
    size_receive_buffer(state.icmp_socket);
    apply_source4();
    // Root's verbose dump describes every datagram, so root filters only a quiet run;
    // another caller's dump shows only errors about its own probes, and its filter
    // passes those too.
    if (!state.verbose || state.unprivileged_caller)
        attach_reply_filter(state.icmp_socket, values.protocol, state.ident, state.verbose != 0);
}

// A run on ordinary sockets: the source of the probes' header (-s, checked as for
// raw sockets), then the sockets and the family table's error-queue entries.
static void start_ordinary_run(const StartupValues& values, uint16_t first_ident) {
    // The probes' source for the laid-out quotes and the document, as for raw sockets.
    if (state.ipv6)
        apply_source6();
    else
        apply_source4();
    start_queue_run(values.protocol, first_ident);
    if (state.flow_stable) prepare_flow_stable(values.protocol);
}

int hopscan_main(int argc, char** argv) {
    // Before any socket is opened: none may take descriptor 0, 1 or 2.
    const bool output_writable = guard_standard_descriptors();
    open_sockets();
    if (!state.error_queue) {
        open_sockets6();
        open_segment_socket();
        open_segment_socket6();
    } else {
        state.icmp6_socket = state.send6_socket = state.segment_socket = state.segment6_socket = -1;
    }
    give_up_privilege();
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");
    memset(state.lsrr_option, 0, sizeof state.lsrr_option);

    StartupValues values;
    char** rest;
    int left = parse_options(argc, argv, &values, &rest);
    if (!state.error_queue) settle_segment_socket();
    choose_reporter(state.json_output);
    setlinebuf(stdout);
    // Nothing the run finds could be written: the same error as a write that fails.
    if (!output_writable) fail(1, "hopscan: write error: %s%s", strerror(EBADF), state.LineTerminator);

    resolve_destination(argv[0], rest[0]);
    if (state.ipv6) choose_ipv6(&values);
    close_unused_sockets();
    if (state.error_queue) refuse_raw_only(values, left > 1);
    state.destination_address = state.ipv6 ? address_from_ipv6(state.destination6.sin6_addr)
                                           : address_from_ipv4(state.destination.sin_addr);
    if (left > 1) state.packet_size = number_argument(rest[1]);
    if (state.packet_size < 0 || state.packet_size >= 65483)
        fail(1, "hopscan: packet size must be 0 <= s < %ld%s", 65483L, state.LineTerminator);
    if (state.mtu_discovery) state.packet_size = settings.MtuPlateaus[0];

    settle_multipath(values.protocol, values.gateways);
    if (state.spray_mode) check_spray_compatibility(values);
    allocate_probe_buffer(values.tos);
    state.traffic_class = static_cast<uint8_t>(values.tos);
    const uint16_t first_ident = static_cast<uint16_t>((getpid() & 0xffff) | 0x8000);
    if (!state.error_queue)
        state.ident = state.ipv6 ? reserve_ident6(values.protocol, first_ident) : reserve_ident(values.protocol, first_ident);
    if (!install_interrupt_handler()) fail_errno("signal SIGINT", 1);
    if (values.gateways > 0) install_source_route(values.gateways);

    int floor = state.ip_option_length + (state.ipv6 ? ipv6_header_length : 20);
    if (values.protocol == (state.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP})) floor += 8;
    if (values.protocol == 17) floor += 32;  // UDP header and the 24-byte payload header
    if (state.syn_port) floor += syn_header_length;
    if (state.flow_stable) floor += flow_stable_floor(values.protocol);
    if (state.packet_size < floor) state.packet_size = floor;

    if (state.error_queue) {
        start_ordinary_run(values, first_ident);
    } else if (state.ipv6) {
        set_socket_options6();
        apply_source6();
        choose_flow_label6(values.protocol);
        attach_filter6(values.protocol);
        prepare_syn_probes6();
        if (state.flow_stable) prepare_flow_stable(values.protocol);
    } else {
        set_socket_options(values);
        prepare_syn_probes();
        if (state.flow_stable) prepare_flow_stable(values.protocol);
    }
    print_banner();
    // Lookups run on threads of their own from the first responder on, after every
    // privilege is gone; the hop lines wait for them in order.
    if (lookups_wanted()) hold_lines_for_lookups();
    begin_trace(TraceStart{values.protocol, values.tos, values.gateways});

    // Each ends the trace through end_trace; none returns.
    if (state.multipath) multipath_trace(values.protocol);
    if (state.spray_mode) spray_trace();
    trace_hops(values.protocol);
}
