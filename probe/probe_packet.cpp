#include "probe/probe_packet.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "cli/mtu_plateaus.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/flow_probe.h"
#include "probe/path_mtu.h"
#include "probe/tcp_syn_probe.h"
#include "reply/stamps.h"
#include "report/output_check.h"
#include "report/report.h"

int transport_offset() { return 20 + state.ip_option_length; }

void internet_checksum(const uint8_t* start, int word_count, uint8_t* result) {
    memset(result, 0, 2);
    uint32_t sum = 0;
    for (int i = 0; i < word_count; i++) {
        uint16_t word;
        memcpy(&word, start + 2 * i, 2);  // as stored: right on the wire for either byte order
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    uint16_t check = static_cast<uint16_t>(~sum);
    memcpy(result, &check, 2);
}

static void write_udp(std::span<uint8_t> probe, int seq, int ttl) {
    int off = transport_offset();
    write_be16(probe, off, state.ident);
    write_be16(probe, off + 2, static_cast<uint16_t>(settings.port + seq));
    write_be16(probe, off + 4, static_cast<uint16_t>(state.packet_size - off));
    write_u8(probe, off + 8, static_cast<uint8_t>(seq));
    write_u8(probe, off + 9, static_cast<uint8_t>(ttl));  // 255 in the interface-MTU search
    // The send time is read last, as the send itself follows at once.
    timeval now;
    gettimeofday(&now, nullptr);
    int64_t seconds = now.tv_sec, micros = now.tv_usec;
    write_bytes(probe, off + 16, &seconds, 8);
    write_bytes(probe, off + 24, &micros, 8);
    if (state.flow_stable) make_udp_flow_stable(probe, off, seq);
    if (state.spray_mode && seq > 0 && seq < static_cast<int>(sizeof state.spray / sizeof state.spray[0])) {
        state.spray[seq].ttl = static_cast<uint8_t>(ttl);
        state.spray[seq].sent = now;
    }
}

uint16_t echo_sequence_field(int seq) { return static_cast<uint16_t>(seq + state.echo_sequence_base); }

static void write_icmp_echo(std::span<uint8_t> probe, int seq) {
    int off = transport_offset();
    write_u8(probe, off, 8);  // echo request
    // Identifier and sequence stay in host byte order; matching compares them the same way.
    write_host16(probe, off + 4, state.ident);
    write_host16(probe, off + 6, echo_sequence_field(seq));
    // The buffer's even length lets an odd-length message take in the zero byte behind it.
    int words = (state.packet_size - off + 1) / 2;
    internet_checksum(state.ProbePacket + off, words, state.ProbePacket + off + 2);
    if (state.flow_stable) make_echo_flow_stable(probe, off, seq);
}

void build_probe(int seq, int ttl, int protocol) {
    std::span<uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    // The header length covers a source-route option carried in the header; the
    // total length is the whole datagram (the kernel rewrites it anyway).
    write_u8(probe, 0, static_cast<uint8_t>(0x40 | (5 + state.ip_option_length / 4)));
    write_be16(probe, 2, static_cast<uint16_t>(state.packet_size));
    write_be16(probe, 6, state.mtu_discovery ? 0x4000 : 0);  // Don't Fragment
    write_u8(probe, 8, static_cast<uint8_t>(ttl < 0 ? 0 : ttl));
    write_u8(probe, 9, static_cast<uint8_t>(protocol));
    if (protocol == IPPROTO_UDP)
        write_udp(probe, seq, ttl);
    else if (protocol == IPPROTO_ICMP)
        write_icmp_echo(probe, seq);
    else if (protocol == IPPROTO_TCP && state.syn_port)
        write_tcp_syn(probe, seq);
    else
        // A bare header has no port or echo identifier: the identifier goes into the
        // IP ID, which the kernel keeps when it is not 0, and which matching compares.
        write_be16(probe, 4, state.ident);
}

ssize_t transmit_probe(int seq, int ttl, int protocol) {
    build_probe(seq, ttl, protocol);
    // With a source route the datagram goes to the first gateway, whose address
    // the header's destination field holds.
    sockaddr_in target = state.destination;
    if (state.ip_option_length > 0) memcpy(&target.sin_addr, state.lsrr_option + 3, 4);
    stamp_before_send(seq);
    ssize_t sent = sendto(state.send_socket, state.ProbePacket, state.packet_size, 0,
                          reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent >= 0) stamp_after_send(seq);
    return sent;
}

bool report_send_failure(ssize_t sent) {
    if (sent == state.packet_size) {
        state.send_error = 0;
        return false;
    }
    if (sent < 0) {
        state.send_error = errno;
        perror("sendto");
    } else {
        state.send_error = -1;
        fprintf(stderr, "hopscan: wrote %s %d chars, ret=%d%s", state.destination_name, state.packet_size,
                static_cast<int>(sent), state.LineTerminator);
        check_output();
    }
    return true;
}

bool send_refused_by_route(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EPERM;
}

void end_trace_refused(int error) {
    char message[128];
    snprintf(message, sizeof message, "sendto: %s", strerror(error));
    end_trace(TraceEnd::error, 1, message);
}

void send_stepping_down(int seq, int ttl, int protocol, ssize_t (*transmit)(int seq, int ttl, int protocol),
                        int (*lower)(int size)) {
    if (ttl == -1) {
        search_interface_mtu(seq, protocol);
        return;
    }
    for (;;) {
        ssize_t sent = transmit(seq, ttl, protocol);
        if (sent < 0 && errno == EMSGSIZE) {
            // Too big for the interface: step down a plateau and send the same probe again.
            state.packet_size = lower(state.packet_size);
            report->mtu_note(state.packet_size);
            continue;
        }
        report_send_failure(sent);
        return;
    }
}

void send_probe(int seq, int ttl, int protocol) {
    send_stepping_down(seq, ttl, protocol, transmit_probe, next_lower_plateau);
}
