// Forged ICMPv6 messages through IPv6 reply matching, then the MPLS label and the
// markers as the hop loop prints them; in parallel mode through the bookkeeping too.
// Each routine runs first over a heap copy of the receive area of exactly its size,
// so a read past it is a sanitizer report. Besides memory errors, the checks below
// catch answers to datagrams this run never sent and text outside the known pieces.
//
// Input: an 8-byte header, then message records.
//   0      flags: bits 0-1 probe protocol (17, 58, 47, or 3: TCP SYN probes of -k to port
//          443, the sequence base from bytes 3-4 and 1-2); bit 2 -v; bit 3 -M; bit 4 a
//          caller who is not root; bit 5 parallel mode; bit 6 the sender is the
//          destination; with -k, bit 7 the segments were sent to another address than the source
//   1-2    sequence number of the probe waited for
//   3-4    probe identifier
//   5      type of service of the probes
//   6-7    packet size (used by the -M branch)
// Record: a 16-bit length (0, or the top bit set: a failed receive, -1; with -k bit 14 says
// the record came from the raw TCP socket and is not part of the length), then up to that
// many bytes (at most 512) over the start of the receive area; the rest keeps what earlier
// records left. The run's source is 2001:db8::7, its destination 2001:db8:1:2::1; inputs
// that quote them are what reaches the answer paths. Bare probes (protocol 47) carry the
// run's flow label, 0x9e3b1, which their quotes must carry back.
#include <arpa/inet.h>
#include <setjmp.h>

#include <string_view>

#include "cli/fail.h"
#include "fuzz_support.h"
#include "probe/spray.h"
#include "reply/markers6.h"
#include "reply/match6.h"
#include "reply/mpls.h"
#include "reply/tcp_syn_match.h"

namespace {

constexpr size_t header_size = 8;
constexpr int max_records = 16;
constexpr int protocols[4] = {17, 58, 47, 6};

jmp_buf ended;
int end_status;

void on_end(int status) {
    end_status = status;
    longjmp(ended, 1);
}

uint8_t* area_copy;

uint8_t area(size_t i) { return i < sizeof state.ReplyPacket ? state.ReplyPacket[i] : 0; }

constexpr uint32_t bare_flow_label = 0x9e3b1;

// An answer other than an echo reply quotes this run's own datagram: for a bare probe,
// which holds no number of its own, with the run's flow label too.
bool quotes_this_run(int protocol) {
    if (area(8) >> 4 != 6 || area(14) != protocol || area(15) == 0) return false;
    const uint32_t label = static_cast<uint32_t>(area(9) & 0x0f) << 16 | area(10) << 8 | area(11);
    if (protocol == 47 && label != bare_flow_label) return false;
    return memcmp(state.ReplyPacket + 16, &state.source6, 16) == 0 &&
           memcmp(state.ReplyPacket + 32, &state.destination6.sin6_addr, 16) == 0;
}

bool known_marker(std::string_view out) {
    // What the markers may print: a TOS note, then at most one marker.
    if (out.starts_with(" (TOS=")) {
        size_t end = out.find("!)");
        if (end == std::string_view::npos) return false;
        out.remove_prefix(end + 2);
    }
    static const char* const markers[] = {"", " !N", " !A", " !H", " !", " !P", " !F", " !M>", " [open]", " [closed]"};
    for (const char* m : markers)
        if (out == m) return true;
    if (out.starts_with(" !M=")) return true;
    // An unreachable code the table does not name: " !" and the code, 7 to 255.
    if (!out.starts_with(" !") || out.size() < 3 || out.size() > 5) return false;
    int code = 0;
    for (char d : out.substr(2)) {
        if (d < '0' || d > '9') return false;
        code = code * 10 + (d - '0');
    }
    return code >= 7 && code <= 255 && out[2] != '0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_records();
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");
    fuzz::open_captures();
    set_end_hook(on_end);
    if (!area_copy) area_copy = static_cast<uint8_t*>(malloc(sizeof state.ReplyPacket));

    const uint8_t flags = fuzz::byte_at(data, size, 0);
    const int protocol = protocols[flags & 3];
    state.verbose = (flags >> 2) & 1;
    state.mtu_discovery = (flags >> 3) & 1;
    state.unprivileged_caller = (flags >> 4) & 1;
    state.spray_mode = (flags >> 5) & 1 && protocol == 17;
    const int seq = fuzz::be16_at(data, size, 1);
    state.ident = fuzz::be16_at(data, size, 3);
    state.last_tos = fuzz::byte_at(data, size, 5);
    state.packet_size = fuzz::be16_at(data, size, 6);
    inet_pton(AF_INET6, "2001:db8::7", &state.source6);
    inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
    if (state.spray_mode) {
        settings.start_ttl = 1;
        settings.max_ttl = 10;
        settings.nprobes = 3;
        for (int s = 1; s <= 30; s++) state.spray[s].ttl = static_cast<uint8_t>((s - 1) / 3 + 1);
    }
    const bool syn = protocol == 6;
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    const bool from_destination = (flags >> 6) & 1;
    inet_pton(AF_INET6, from_destination ? "2001:db8:1:2::1" : "2001:db8:1:1::1", &from.sin6_addr);
    if (protocol == 47) state.flow_label = bare_flow_label;  // random and never 0 in a run
    in6_addr segment_target = state.source6;
    if (syn) {
        state.syn_port = 443;
        state.syn_sequence_base = static_cast<uint32_t>(state.ident) << 16 | static_cast<uint32_t>(seq);
        if (state.packet_size < 64) state.packet_size = 64;  // the floor start-up keeps
        if ((flags >> 7) & 1) inet_pton(AF_INET6, "2001:db8::8", &segment_target);
    }

    end_status = -1;
    if (setjmp(ended) != 0) {
        fuzz::restore_streams();
        // Only the -M branch may end a run: " No valid MTU!!!" never comes from here,
        // so no end is expected at all.
        FUZZ_CHECK(false);
        return 0;
    }

    size_t pos = header_size;
    for (int record = 0; record < max_records && pos + 2 <= size; record++) {
        uint16_t declared = fuzz::be16_at(data, size, pos);
        pos += 2;
        const bool segment = syn && (declared & 0x4000);
        if (segment) declared &= 0xbfff;
        int length = declared == 0 || (declared & 0x8000) ? -1 : (declared > 512 ? 512 : declared);
        state.reply_on_segment_socket = segment;
        // What IPV6_PKTINFO says of a segment; an ICMPv6 message has its own.
        state.reply_destination6 = segment ? segment_target : state.source6;
        size_t n = length < 0 ? 0 : static_cast<size_t>(length);
        if (n > size - pos) n = size - pos;
        memcpy(state.ReplyPacket, data + pos, n);
        pos += n;

        memcpy(area_copy, state.ReplyPacket, sizeof state.ReplyPacket);
        const int spray_mode = state.spray_mode;
        state.spray_mode = 0;
        fuzz::printed_by([&] { match_reply6(area_copy, length, &from, seq, protocol); });
        state.spray_mode = spray_mode;

        int code = 0;
        fuzz::printed_by([&] { code = match_reply6(state.ReplyPacket, length, &from, seq, protocol); });
        FUZZ_CHECK(code == 0 || code == -1 || (code >= 1 && code <= 256) || code == reply6_packet_too_big ||
                   code == reply6_parameter_problem || code == reply6_echo_reply || code == reply_tcp_open ||
                   code == reply_tcp_closed);
        // A segment of the raw TCP socket answers only as the destination's SYN-ACK or
        // reset, and nothing else does.
        FUZZ_CHECK(!segment || code == 0 || code == reply_tcp_open || code == reply_tcp_closed);
        FUZZ_CHECK(segment || (code != reply_tcp_open && code != reply_tcp_closed));
        if (code == 0) continue;
        FUZZ_CHECK(length >= 8);
        if (segment) {
            // From the destination, to the probes' source, from port 443 to the identifier,
            // acknowledging.
            FUZZ_CHECK(length >= 20 && from_destination && !((flags >> 7) & 1));
            FUZZ_CHECK((area(0) << 8 | area(1)) == 443 && (area(2) << 8 | area(3)) == state.ident);
            FUZZ_CHECK(area(13) & 0x10);
        } else if (code == reply6_echo_reply) {
            // Only the destination answers an echo request of ours.
            FUZZ_CHECK(area(0) == 129 && protocol == 58 && from_destination);
        } else {
            FUZZ_CHECK(quotes_this_run(protocol));
        }

        if (code == -1) {
            memcpy(area_copy, state.ReplyPacket, sizeof state.ReplyPacket);
            const uint64_t label = state.last_mpls_label;
            const uint32_t exp = state.last_mpls_exp;
            fuzz::printed_by([&] { print_mpls_label6(area_copy, length); });
            state.last_mpls_label = label;
            state.last_mpls_exp = exp;
            fuzz::Printed mpls = fuzz::printed_by([&] { print_mpls_label6(state.ReplyPacket, length); });
            FUZZ_CHECK(mpls.out.empty() || mpls.out.starts_with(" [MPLS: Label ") || mpls.out == " More labels");
        }

        memcpy(area_copy, state.ReplyPacket, sizeof state.ReplyPacket);
        const uint8_t tos = state.last_tos;
        const int reached = state.reached_count, unreachable = state.unreachable_count, mtu = state.pending_mtu;
        fuzz::printed_by([&] { print_markers6(area_copy, code); });
        state.last_tos = tos;
        state.reached_count = reached;
        state.unreachable_count = unreachable;
        state.pending_mtu = mtu;
        fuzz::Printed markers = fuzz::printed_by([&] { print_markers6(state.ReplyPacket, code); });
        FUZZ_CHECK(markers.cut || known_marker(markers.out));
        // Packet Too Big never asks for less than the IPv6 minimum.
        FUZZ_CHECK(state.pending_mtu == 0 || state.pending_mtu >= 1280);
    }
    set_end_hook(nullptr);
    return 0;
}
