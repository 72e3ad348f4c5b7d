// Forged ICMP datagrams through reply matching, then the MPLS label and the markers
// exactly as the hop loop prints them; in parallel mode through matching alone, whose
// bookkeeping files them as a collection would. Besides memory errors, the models of
// reply_rules.h catch wrong results, wrong text and wrong bookkeeping.
//
// Input: a 26-byte header, then datagram records.
//   0      flags: bit 0 parallel mode; bits 1-2 probe protocol (17, 1, 47, or 3: TCP
//          SYN probes of -k 443, sequential as start-up keeps them, their sequence base
//          bytes 3-6); bit 3 -v; bit 4 -M;
//          bit 5 sequence numbers from 65536 on; bit 6 a caller who is not root; bit 7 -F
//   1-2    sequence number of the first probe waited for (sequential mode)
//   3-4    probe identifier
//   5-6    base port (0 stands for the default, which -p cannot set to 0)
//   7      type of service of the probes
//   8      parallel shape: low 4 bits nprobes - 1, high 4 bits start_ttl - 1
//   9      parallel: max_ttl, brought into the range start-up allows
//   10-13  sender address
//   14-15  packet size (used by the -M branch)
//   16-19  the probes' source (0: not known yet, any source counts)
//   20-23  the destination (no source route: it is the run's only target)
//   24-25  the echo probes' sequence base (random where the identifier is not held)
// Record: a 16-bit length (0, or the top bit set: a failed receive, -1), then up to
// that many bytes (at most 512; missing ones are zeros) written over the start of the
// receive area, over what earlier records left there, and the area is cleared past the
// datagram as the read path clears it. The models read the datagram alone, and matching
// over the area must give what it gives over a copy of the datagram alone: no result
// depends on the bytes past the datagram. A failed receive leaves the area as it was.
#include <setjmp.h>

#include <string>

#include "cli/fail.h"
#include "fuzz_support.h"
#include "probe/spray.h"
#include "reply/await.h"
#include "reply/markers.h"
#include "reply/match.h"
#include "reply/mpls.h"
#include "reply_rules.h"

using namespace fuzz;

namespace {

constexpr size_t header_size = 26;
constexpr int max_records = 16;
constexpr int protocols[4] = {17, 1, 47, 6};

jmp_buf ended;
int end_status;

// Matching itself never ends the process; the -M branch of the markers may
// (" No valid MTU!!!"), and that end becomes a return to the target.
void on_end(int status) {
    end_status = status;
    longjmp(ended, 1);
}

// A copy of the datagram alone, zeros past it, in a heap block of exactly the receive
// area's size. Inside the state record a read past the area would land on the next
// field unnoticed; on the copy the sanitizer catches it. Each routine runs over the
// copy first, its effects on the records undone, and then for real over the area.
uint8_t* area_copy;

// What matching gave over the copy; the text is copied out of the capture, which the
// next call overwrites.
struct Matched {
    int code;
    std::string err;
    bool cut;
};

Matched match_on_copy(const Run& run, int length) {
    memcpy(area_copy, datagram_area, sizeof datagram_area);
    // The parallel bookkeeping reads the record's own area, and would file the reply twice.
    const int spray_mode = state.spray_mode;
    state.spray_mode = 0;
    int code = 0;
    const fuzz::Printed printed =
        fuzz::printed_by([&] { code = match_reply(area_copy, length, &run.from, run.seq, run.protocol); });
    state.spray_mode = spray_mode;
    return {code, std::string(printed.err), printed.cut};
}

void mpls_on_copy(int length) {
    memcpy(area_copy, datagram_area, sizeof datagram_area);
    const uint64_t label = state.last_mpls_label;
    const uint32_t exp = state.last_mpls_exp;
    fuzz::printed_by([&] { print_mpls_label(area_copy, length); });
    state.last_mpls_label = label;
    state.last_mpls_exp = exp;
}

void markers_on_copy(int code) {
    memcpy(area_copy, datagram_area, sizeof datagram_area);
    const uint8_t tos = state.last_tos;
    const int reached = state.reached_count, unreachable = state.unreachable_count, mtu = state.pending_mtu;
    fuzz::printed_by([&] { print_markers(area_copy, code); });
    state.last_tos = tos;
    state.reached_count = reached;
    state.unreachable_count = unreachable;
    state.pending_mtu = mtu;
}

// Phase 1 of a parallel run without the sends: the numbers 1 to N and their TTLs.
void prepare_parallel(uint8_t shape, uint8_t ttl_byte, SprayModel* model) {
    settings.nprobes = 1 + (shape & 0x0f);
    uint32_t limit = 511 / settings.nprobes;  // start-up keeps max_ttl x nprobes below 512
    if (limit > 255) limit = 255;
    settings.start_ttl = 1 + (shape >> 4);
    if (settings.start_ttl > limit) settings.start_ttl = limit;
    settings.max_ttl = settings.start_ttl + ttl_byte % (limit - settings.start_ttl + 1);
    state.lowest_unreach_ttl = 513;
    for (uint32_t ttl = settings.start_ttl; ttl <= settings.max_ttl; ttl++) {
        for (uint32_t i = 0; i < settings.nprobes; i++) {
            state.sequence++;
            state.spray[state.sequence].ttl = static_cast<uint8_t>(ttl);
        }
    }
    model->first_ttl = settings.start_ttl;
    model->last_ttl = settings.max_ttl;
    model->nprobes = settings.nprobes;
    model->slots.assign(settings.max_ttl - settings.start_ttl + 1, {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_end_hook(on_end);
    fuzz::open_captures();
    area_copy = new uint8_t[sizeof state.ReplyPacket];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_records();
    memset(datagram_area, 0, sizeof datagram_area);
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");

    const uint8_t flags = fuzz::byte_at(data, size, 0);
    Run run;
    run.parallel = flags & 1;
    run.protocol = protocols[(flags >> 1) & 3];
    state.spray_mode = run.parallel;
    state.verbose = (flags >> 3) & 1;
    state.mtu_discovery = (flags >> 4) & 1;
    state.unprivileged_caller = (flags >> 6) & 1;
    state.flow_stable = (flags >> 7) & 1;
    run.seq = fuzz::be16_at(data, size, 1) + ((flags & 0x20) ? 0x10000 : 0);
    state.ident = fuzz::be16_at(data, size, 3);
    uint16_t port = fuzz::be16_at(data, size, 5);
    settings.port = port ? port : settings.port;
    state.last_tos = fuzz::byte_at(data, size, 7);
    uint8_t sender[4] = {fuzz::byte_at(data, size, 10), fuzz::byte_at(data, size, 11), fuzz::byte_at(data, size, 12),
                         fuzz::byte_at(data, size, 13)};
    memcpy(&run.from.sin_addr, sender, 4);
    run.from.sin_family = AF_INET;
    state.packet_size = fuzz::be16_at(data, size, 14);
    uint8_t source[4], destination[4];
    for (int i = 0; i < 4; i++) {
        source[i] = fuzz::byte_at(data, size, 16 + i);
        destination[i] = fuzz::byte_at(data, size, 20 + i);
    }
    memcpy(&state.source4, source, 4);
    memcpy(&state.destination.sin_addr, destination, 4);
    state.destination.sin_family = AF_INET;
    state.echo_sequence_base = fuzz::be16_at(data, size, 24);
    if (run.protocol == 6) {
        run.syn = true;
        run.parallel = false;
        state.spray_mode = 0;
        state.syn_port = 443;
        state.syn_sequence_base = static_cast<uint32_t>(fuzz::be16_at(data, size, 3)) << 16 |
                                  fuzz::be16_at(data, size, 5);
        if (state.packet_size < 44) state.packet_size = 44;  // the floor start-up keeps
    }

    SprayModel model;
    if (run.parallel) {
        prepare_parallel(fuzz::byte_at(data, size, 8), fuzz::byte_at(data, size, 9), &model);
        run.seq = state.sequence;  // collection matches against the last number sent
    }

    LabelModel labels;
    static bool end_expected;  // static: it must survive the jump back
    end_expected = false;
    end_status = -1;
    if (setjmp(ended) != 0) {
        fuzz::restore_streams();
        // Only a fragmentation-needed reply with no plateau left may end the run, with 1.
        FUZZ_CHECK(end_expected && end_status == 1);
        return 0;
    }

    size_t pos = header_size;
    for (int record = 0; record < max_records && pos + 2 <= size; record++) {
        uint16_t declared = fuzz::be16_at(data, size, pos);
        pos += 2;
        int length = declared == 0 || (declared & 0x8000) ? -1 : (declared > 512 ? 512 : declared);
        size_t n = length < 0 ? 0 : static_cast<size_t>(length);
        if (n > size - pos) n = size - pos;
        if (length >= 0) {
            memcpy(state.ReplyPacket, data + pos, n);
            memset(state.ReplyPacket + n, 0, static_cast<size_t>(length) - n);
            clear_past_datagram(length);
            memset(datagram_area, 0, sizeof datagram_area);
            memcpy(datagram_area, data + pos, n);
        }
        pos += n;

        const Expected expected = expected_code(run, length);
        int reached = state.reached_count, unreachable = state.unreachable_count;
        const Matched alone = match_on_copy(run, length);
        int code = 0;
        const fuzz::Printed matched = fuzz::printed_by(
            [&] { code = match_reply(state.ReplyPacket, length, &run.from, run.seq, run.protocol); });
        if (!run.parallel && !matched.cut && !alone.cut) FUZZ_CHECK(code == alone.code && matched.err == alone.err);
        FUZZ_CHECK(matched.out.empty());
        FUZZ_CHECK(Messages(run, length, code).matches(matched.err));
        FUZZ_CHECK(code == expected.code || (expected.or_none && code == 0));
        // A TCP segment of the destination is no ICMP message: it leaves reply_icmp alone.
        if (length >= 8 && area(0) >> 4 == 4 && length >= (area(0) & 0x0f) * 4 + 8 && !(run.syn && area(9) == 6))
            FUZZ_CHECK(state.reply_icmp == (area(0) & 0x0f) * 4);

        if (run.parallel) {
            model.file(run.protocol, length, run.from.sin_addr);
            continue;
        }
        if (code == 0) continue;
        if (code == -1) {
            const Piece label = labels.expect(length);
            mpls_on_copy(length);
            const fuzz::Printed printed = fuzz::printed_by([&] { print_mpls_label(state.ReplyPacket, length); });
            FUZZ_CHECK(printed.out == label.view() && printed.err.empty());
            FUZZ_CHECK(state.last_mpls_label == labels.label && state.last_mpls_exp == labels.exp);
        }
        const MarkerModel markers(code, state.last_tos);
        end_expected = markers.no_plateau;
        markers_on_copy(code);
        const fuzz::Printed printed = fuzz::printed_by([&] { print_markers(state.ReplyPacket, code); });
        FUZZ_CHECK(printed.out == markers.text.view() && printed.err.empty());
        FUZZ_CHECK(state.reached_count == reached + markers.reached);
        FUZZ_CHECK(state.unreachable_count == unreachable + markers.unreachable);
        FUZZ_CHECK(state.pending_mtu == markers.pending_mtu);
        FUZZ_CHECK(state.last_tos == markers.tos_after);
        // An answer ends the probe's wait: the next record is waited for by the next probe,
        // with the size a fragmentation-needed reply asked for.
        run.seq++;
        if (state.pending_mtu) {
            state.packet_size = state.pending_mtu;
            state.pending_mtu = 0;
        }
    }
    if (run.parallel) model.compare();
    return 0;
}
