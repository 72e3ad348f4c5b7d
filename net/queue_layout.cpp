#include <netinet/in.h>
#include <string.h>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "net/queue_answer.h"
#include "reply/await.h"

// Where a raw reply holds the quoted transport header, and behind the quoted UDP
// header the probe's payload, which is where the kernel's returned bytes begin. A
// router pads its quote to 128 bytes before an RFC 4884 extension, and the kernel
// returns the message to its end, so the extension lands where the label reader
// looks for it in a raw reply (20 + 8 + 128 for IPv4, 8 + 128 for IPv6).
static const int transport4 = 20 + 8 + 20;
static const int transport6 = 8 + 40;

static int data_offset(int transport, int protocol) { return protocol == IPPROTO_UDP ? transport + 8 : transport; }

// The quoted UDP header as the probe carried it, from what the kernel reports.
static void write_quoted_udp(std::span<uint8_t> area, int t, const QueueAnswer& answer, int length) {
    write_be16(area, t, state.ident);
    write_be16(area, t + 2, answer.original_port);
    write_be16(area, t + 4, static_cast<uint16_t>(length));
}

static int copy_data(std::span<uint8_t> area, int at, const QueueAnswer& answer) {
    int room = static_cast<int>(area.size()) - at;
    int n = answer.data_length < room ? answer.data_length : room;
    if (n > 0) write_bytes(area, at, answer.data, n);
    return at + (n > 0 ? n : 0);
}

static int lay_out4(std::span<uint8_t> area, const QueueAnswer& answer, int protocol) {
    sockaddr_in responder = address_to_sockaddr_in(answer.responder);
    write_u8(area, 0, 0x45);
    // A TTL the kernel did not report is written as 255, which draws no " !".
    write_u8(area, 8, static_cast<uint8_t>(answer.ttl >= 0 ? answer.ttl : 255));
    write_u8(area, 9, IPPROTO_ICMP);
    write_bytes(area, 12, &responder.sin_addr, 4);
    write_bytes(area, 16, state.ProbePacket + 12, 4);
    state.reply_icmp = 20;
    int end;
    if (answer.event == QueueEvent::echo_reply) {
        end = copy_data(area, 20, answer);
    } else {
        write_u8(area, 20, static_cast<uint8_t>(answer.type));
        write_u8(area, 21, static_cast<uint8_t>(answer.code));
        if (answer.type == 3 && answer.code == 4) write_be16(area, 26, static_cast<uint16_t>(answer.info));
        // The quoted header: what the probe carried, bar its TOS and TTL, which the
        // entry does not hold.
        write_u8(area, 28, 0x45);
        write_be16(area, 30, static_cast<uint16_t>(state.packet_size));
        write_u8(area, 37, static_cast<uint8_t>(protocol));
        write_bytes(area, 40, state.ProbePacket + 12, 4);
        sockaddr_in original = address_to_sockaddr_in(answer.original);
        write_bytes(area, 44, &original.sin_addr, 4);
        if (protocol == IPPROTO_UDP) write_quoted_udp(area, transport4, answer, state.packet_size - 20);
        end = copy_data(area, data_offset(transport4, protocol), answer);
    }
    write_be16(area, 2, static_cast<uint16_t>(end));
    return end;
}

static int lay_out6(std::span<uint8_t> area, const QueueAnswer& answer, int protocol) {
    state.reply_icmp = 0;
    state.reply_hop_limit = answer.ttl;
    if (answer.event == QueueEvent::echo_reply) return copy_data(area, 0, answer);
    write_u8(area, 0, static_cast<uint8_t>(answer.type));
    write_u8(area, 1, static_cast<uint8_t>(answer.code));
    // The kernel reports the message's second word as it came (the MTU of packet too
    // big, the pointer of a parameter problem, an RFC 4884 length).
    write_be32(area, 4, answer.info);
    write_u8(area, 8, 0x60);
    write_be16(area, 12, static_cast<uint16_t>(state.packet_size - 40));
    write_u8(area, 14, static_cast<uint8_t>(protocol));
    write_bytes(area, 16, &state.source6, 16);
    in6_addr original = address_to_in6(answer.original);
    write_bytes(area, 32, &original, 16);
    if (protocol == IPPROTO_UDP) write_quoted_udp(area, transport6, answer, state.packet_size - 40);
    return copy_data(area, data_offset(transport6, protocol), answer);
}

int lay_out_answer(const QueueAnswer& answer, int protocol, bool ipv6) {
    std::span<uint8_t> area(state.ReplyPacket, sizeof state.ReplyPacket);
    memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
    state.reply_extent = sizeof state.ReplyPacket;
    state.reply_arrival = answer.arrival;
    int length = ipv6 ? lay_out6(area, answer, protocol) : lay_out4(area, answer, protocol);
    clear_past_datagram(length);
    return length;
}
