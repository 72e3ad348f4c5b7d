// Models of the reply rules for fuzz_reply: what matching returns and writes, what
// the parallel bookkeeping files, what the MPLS label and the markers print. Each reads
// the receive area the way the rules describe it, apart from the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {


struct Run {
    bool parallel;
    bool syn = false;  // TCP SYN probes (-k): protocol 6 with state.syn_port set
    int protocol;
    int seq;  // the probe waited for
    sockaddr_in from{};
};

// The datagram the models read: the bytes of the last record received, zeros past its
// end (what earlier records left there is none of its bytes). The models are functions
// of it alone; the code under test reads the receive area, which must agree.
inline uint8_t datagram_area[sizeof state.ReplyPacket];
inline uint8_t area(size_t off) { return off < sizeof datagram_area ? datagram_area[off] : 0; }
inline uint16_t area_be16(size_t off) { return static_cast<uint16_t>(area(off) << 8 | area(off + 1)); }
inline uint32_t area_be32(size_t off) {
    return static_cast<uint32_t>(area_be16(off)) << 16 | area_be16(off + 2);
}
inline uint16_t area_host16(size_t off) {
    uint8_t bytes[2] = {area(off), area(off + 1)};
    uint16_t v;
    memcpy(&v, bytes, 2);
    return v;
}

// With -F: the UDP checksum that names probe seq (1 to 65535, wrapping to 1, never 0),
// and the one checksum of every echo request of the run (the request with sequence 0).
inline uint16_t flow_checksum_of(int seq) { return static_cast<uint16_t>(((seq - 1) % 65535 + 65535) % 65535 + 1); }
inline uint16_t flow_echo_checksum() {
    uint8_t id[2];
    memcpy(id, &state.ident, 2);
    uint32_t sum = 0x0800 + (id[0] << 8 | id[1]);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The ReplyCode the matching rules give this datagram. With ICMP probes numbered above
// 65535 the rules leave open whether the 16-bit sequence field can still match, so
// there either the answer's code or 0 is right.
struct Expected {
    int code;
    bool or_none;
};

// The destination's own TCP segment for SYN probe seq: from its address and the -k
// port to the identifier, with ACK, acknowledging the SYN alone or with its payload.
inline Expected expected_segment(const Run& run, int length) {
    const Expected none{0, false};
    int h = (area(0) & 0x0f) * 4;
    if (h < 20 || length < h + 20) return none;
    if (area_be32(12) != ntohl(state.destination.sin_addr.s_addr)) return none;
    if (area_be16(h) != state.syn_port || area_be16(h + 2) != state.ident) return none;
    uint8_t flags = area(h + 13);
    if (!(flags & 0x10)) return none;
    uint32_t sent = state.syn_sequence_base + static_cast<uint32_t>(run.seq);
    uint32_t payload = static_cast<uint32_t>(state.packet_size - 20 - 24);
    uint32_t ack = area_be32(h + 8);
    if (ack != sent + 1 && ack != sent + 1 + payload) return none;
    if (flags & 0x04) return {0x102, false};
    if (flags & 0x02) return {0x101, false};
    return none;
}

// Whether the IPv4 header quoted at quoted is of a datagram from this run's source (any
// source while the run does not know it yet, 0) to its destination: another user's
// datagrams with our numbers toward other hosts, or from another address, are not ours.
// (The fuzzed runs have no source route, whose gateways would count as targets too.)
inline bool quotes_run_addresses(int quoted) {
    if (state.source4.s_addr != 0 && area_be32(quoted + 12) != ntohl(state.source4.s_addr)) return false;
    return area_be32(quoted + 16) == ntohl(state.destination.sin_addr.s_addr);
}

// The 16-bit sequence field of echo probe seq: its number plus the run's sequence base.
inline uint16_t echo_field_of(int seq) { return static_cast<uint16_t>(seq + state.echo_sequence_base); }

// Whether what the message (ending at end) holds of the 8 bytes behind the header
// quoted at quoted is zero, as behind the bare header of a probe of another protocol.
inline bool zeros_behind_quote(int quoted, int end) {
    int t = quoted + (area(quoted) & 0x0f) * 4;
    for (int i = t; i < t + 8 && i < end; i++)
        if (area(i) != 0) return false;
    return true;
}

inline Expected expected_code(const Run& run, int length) {
    const Expected none{0, false};
    if (area(0) >> 4 != 4) return none;
    if (run.syn && area(9) == 6) return expected_segment(run, length);
    int h = (area(0) & 0x0f) * 4;
    if (length < h + 8) return none;
    int l = length - h;
    int type = area(h), code = area(h + 1);
    if ((type == 11 && code == 0) || type == 3) {
        if (run.parallel && run.protocol != 17) return none;  // "invalid NULL UDP header"
        int quoted = h + 8;
        int q = (area(quoted) & 0x0f) * 4;
        // UDP and ICMP compare 4 bytes behind the quoted header, SYN probes 8 (ports
        // and sequence number); another protocol needs none, but its IP ID must be the
        // identifier, which such probes carry there, and what the quote holds behind
        // the header must be the probe's zeros.
        int beyond = run.syn ? 16 : run.protocol == 17 || run.protocol == 1 ? 12 : 8;
        if (state.flow_stable && run.protocol == 17) beyond = 16;  // the quoted UDP checksum too
        if (q + beyond > l || area(quoted + 9) != run.protocol || area(quoted + 8) == 0) return none;
        if (!quotes_run_addresses(quoted)) return none;
        if (run.protocol != 17 && run.protocol != 1 && !run.syn &&
            (area_be16(quoted + 4) != state.ident || !zeros_behind_quote(quoted, h + l)))
            return none;
        Expected answer{type == 11 ? -1 : code + 1, false};
        int t = quoted + q;
        if (run.protocol == 17 && state.flow_stable) {
            if (area_be16(t) != state.ident || area_be16(t + 2) != settings.port ||
                area_be16(t + 6) != flow_checksum_of(run.seq))
                return none;
        } else if (run.protocol == 17) {
            if (area_be16(t) != state.ident || area_be16(t + 2) != static_cast<uint16_t>(settings.port + run.seq))
                return none;
        } else if (run.syn) {
            if (area_be16(t) != state.ident || area_be16(t + 2) != state.syn_port ||
                area_be32(t + 4) != state.syn_sequence_base + static_cast<uint32_t>(run.seq))
                return none;
        } else if (run.protocol == 1) {
            if (area_host16(t + 4) != state.ident) return none;
            if (state.flow_stable && area_be16(t + 2) != flow_echo_checksum()) return none;
            if (run.seq > 0xffff) return {answer.code, true};
            if (area_host16(t + 6) != echo_field_of(run.seq)) return none;
        }
        return answer;
    }
    // An echo reply answers only from where the probe went, the destination.
    if (type == 0 && code == 0 && run.protocol == 1 && area_host16(h + 4) == state.ident &&
        run.from.sin_addr.s_addr == state.destination.sin_addr.s_addr) {
        if (run.seq > 0xffff) return {4, true};
        return area_host16(h + 6) == echo_field_of(run.seq) ? Expected{4, false} : none;
    }
    return none;
}

// The names of the verbose dump, by ICMP type.
inline constexpr const char* type_names[17] = {
    "Echo Reply", "ICMP 1", "ICMP 2", "Dest Unreachable", "Source Quench", "Redirect", "ICMP 6", "ICMP 7", "Echo",
    "ICMP 9", "ICMP 10", "Time Exceeded", "Param Problem", "Timestamp", "Timestamp Reply", "Info Request", "Info Reply"};

inline std::string dotted(const uint8_t* b) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Whether a caller who is not root may see this message in the dump: an ICMP error
// whose quote is of the probe protocol, from the run's source to its destination, and
// carries the identifier inside the message (the UDP source port, the echo identifier,
// or for another protocol the IP ID with zeros behind the quoted header).
inline bool own_error(const Run& run, int h, int l) {
    int type = area(h);
    if (type != 3 && type != 4 && type != 5 && type != 11 && type != 12) return false;
    int q = (area(h + 8) & 0x0f) * 4;
    if (l < 28 || q < 20 || area(h + 8 + 9) != run.protocol || !quotes_run_addresses(h + 8)) return false;
    if (run.protocol == 17) return 8 + q + 2 <= l && area_be16(h + 8 + q) == state.ident;
    if (run.protocol == 1) return 8 + q + 6 <= l && area_host16(h + 8 + q + 4) == state.ident;
    if (run.syn) {
        int t = h + 8 + q;
        return 8 + q + 8 <= l && area_be16(t) == state.ident && area_be16(t + 2) == state.syn_port &&
               area_be32(t + 4) - state.syn_sequence_base <= static_cast<uint32_t>(state.sequence);
    }
    return 8 + q <= l && area_be16(h + 8 + 4) == state.ident && zeros_behind_quote(h + 8, h + l);
}

// What matching must write on standard error for this datagram, given its result.
// Dump lines that reach past the 512-byte area show what the implementation chooses
// there, so only their label is compared: open_from is where such lines begin.
struct Messages {
    std::string text;
    size_t open_from = std::string::npos;
    int open_lines = 0;

    Messages(const Run& run, int length, int code) {
        char piece[160];
        int v = area(0) >> 4;
        if (v != 4) {
            snprintf(piece, sizeof piece, "packet version not 4: %d\n", v);
            text = piece;
            return;
        }
        // The destination's segments are matched or dropped without a word.
        if (run.syn && area(9) == 6) return;
        int h = (area(0) & 0x0f) * 4;
        uint8_t sender[4];
        memcpy(sender, &run.from.sin_addr, 4);
        if (length < h + 8) {
            if (state.verbose && !state.unprivileged_caller) {
                snprintf(piece, sizeof piece, "packet too short (%d bytes) from %s\n", length, dotted(sender).c_str());
                text = piece;
            }
            return;
        }
        int l = length - h;
        int type = area(h), icmp_code = area(h + 1);
        if (((type == 11 && icmp_code == 0) || type == 3) && run.parallel && run.protocol != 17) {
            text = "invalid NULL UDP header\n";
            return;
        }
        if (code != 0 || !state.verbose) return;
        if (state.unprivileged_caller && !own_error(run, h, l)) return;
        uint8_t target[4] = {area(16), area(17), area(18), area(19)};
        snprintf(piece, sizeof piece, "\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", l,
                 dotted(sender).c_str(), dotted(target).c_str(), type, type <= 16 ? type_names[type] : "OUT-OF-RANGE",
                 icmp_code);
        text = piece;
        // Such a caller is shown the quoted header and the 8 bytes behind it, no more.
        int shown = state.unprivileged_caller ? std::min(l, 8 + 4 * (area(h + 8) & 0x0f) + 8) : l;
        for (int n = 4; n < shown; n += 8) {
            if (h + n + 11 >= static_cast<int>(sizeof state.ReplyPacket)) {
                if (open_from == std::string::npos) open_from = text.size();
                open_lines++;
                continue;
            }
            unsigned long word = 0;
            for (int i = 7; i >= 0; i--) {
                // Past what it is shown another caller sees zeros, root what the area holds.
                int at = h + n + 4 + i;
                word = word << 8 | (state.unprivileged_caller && at >= h + shown ? 0 : area(at));
            }
            snprintf(piece, sizeof piece, "%2d: x%8.8lx\n", n, word);
            text += piece;
        }
    }

    bool matches(std::string_view printed) const {
        if (open_from == std::string::npos) return printed == text;
        if (printed.substr(0, open_from) != std::string_view(text).substr(0, open_from)) return false;
        std::string_view rest = printed.substr(std::min(open_from, printed.size()));
        int lines = 0;
        for (char c : rest) lines += c == '\n';
        return lines == open_lines && rest.ends_with('\n');
    }
};

// What the parallel bookkeeping must hold after the records: a model of its rules.
// A reply is filed by its quoted destination port, and only when its quoted source
// port is this run's identifier, so that errors drawn by another tracer on the host
// are not taken for answers. false models filing by the destination port alone.
inline constexpr bool files_only_own_source_port = true;

struct SprayModel {
    uint32_t first_ttl = 0, last_ttl = 0, nprobes = 0;
    uint32_t answered = 0;
    int lowest_unreach = 513;
    std::vector<std::vector<int>> slots;  // per probed TTL, the numbers in arrival order
    std::vector<std::pair<int, uint32_t>> responders;  // number, sender address

    void file(int protocol, int length, in_addr sender) {
        if (protocol != 17) return;  // refused with "invalid NULL UDP header", never filed
        if (area(0) >> 4 != 4) return;
        int h = (area(0) & 0x0f) * 4;
        if (length < h + 8) return;
        int type = area(h), code = area(h + 1);
        if (!((type == 11 && code == 0) || type == 3)) return;
        int quoted = h + 8, q = (area(quoted) & 0x0f) * 4;
        if (q + 12 > length - h) return;
        // Only a quote of a UDP datagram from the run's source to its destination is filed.
        if (area(quoted + 9) != 17 || !quotes_run_addresses(quoted)) return;
        if (files_only_own_source_port && area_be16(quoted + q) != state.ident) return;
        int s = static_cast<int>(area_be16(quoted + q + 2)) - settings.port;
        if (state.flow_stable) {
            // One flow: the base port for every probe, the number in the quoted checksum.
            if (q + 16 > length - h || area_be16(quoted + q + 2) != settings.port) return;
            s = area_be16(quoted + q + 6);
        }
        if (s < 0 || static_cast<uint32_t>(s) > last_ttl * nprobes) return;
        uint32_t ttl = state.spray[s].ttl;
        if (ttl == 0) return;
        answered |= 1u << (ttl % 32);
        std::vector<int>& list = slots[ttl - first_ttl];
        if (list.size() < nprobes) list.push_back(s);
        if (type == 3 && static_cast<int>(ttl) < lowest_unreach) lowest_unreach = static_cast<int>(ttl);
        responders.emplace_back(s, sender.s_addr);
    }

    void compare() const {
        FUZZ_CHECK(state.answered_ttls == answered);
        FUZZ_CHECK(state.lowest_unreach_ttl == lowest_unreach);
        for (uint32_t ttl = first_ttl; ttl <= last_ttl; ttl++) {
            const int* rtn = state.rtn + (ttl - first_ttl) * nprobes;
            const std::vector<int>& list = slots[ttl - first_ttl];
            for (uint32_t i = 0; i < nprobes; i++) {
                FUZZ_CHECK(rtn[i] == (i < list.size() ? list[i] : 0));
                if (rtn[i]) FUZZ_CHECK(state.spray[rtn[i]].ttl == ttl);
            }
        }
        // The last recorded reply of a number names its responder.
        for (size_t i = 0; i < responders.size(); i++) {
            bool later = false;
            for (size_t j = i + 1; j < responders.size(); j++) later |= responders[j].first == responders[i].first;
            if (!later) FUZZ_CHECK(state.spray[responders[i].first].responder.sin_addr.s_addr == responders[i].second);
        }
        // The early-stop test in 32-bit two's-complement terms.
        uint32_t p = lowest_unreach <= 30 ? 1u << lowest_unreach : 0x80000000u;
        bool done = ((p - 1) & answered) == p - 2;
        FUZZ_CHECK(spray_collection_done(state.answered_ttls, state.lowest_unreach_ttl) == done);
    }
};

// A short printed text in fixed storage: the -M branch may end the run by a jump back
// to the target, which skips destructors, so nothing here may own heap memory.
struct Piece {
    char text[128] = "";
    size_t length = 0;

    template <class... Args>
    void add(const char* f, Args... args) {
        int n = snprintf(text + length, sizeof text - length, f, args...);
        if (n > 0) length = std::min(sizeof text - 1, length + static_cast<size_t>(n));
    }
    void add(const char* plain) { add("%s", plain); }
    std::string_view view() const { return std::string_view(text, length); }
};

// The label the rules print for a time-exceeded reply, and the pair they remember.
struct LabelModel {
    uint64_t label = 0;
    uint32_t exp = 0;

    Piece expect(int length) {
        Piece out;
        if (length <= 160) return out;
        if (area(156) >> 4 != 2 || (area(156) & 0x0f) != 0 || area(157) != 0 || area_be16(158) == 0) return out;
        int object_length = area_be16(160);
        if (object_length >= 8 && area(162) == 1 && area(163) == 1) {
            uint64_t l = static_cast<uint64_t>(area(164)) * 4096 + area(165) * 16 + (area(166) >> 4);
            uint32_t e = (area(166) >> 1) & 7;
            if (l != label || e != exp) {
                label = l;
                exp = e;
                out.add(" [MPLS: Label %lu Exp %u]", static_cast<unsigned long>(l), e);
            }
        }
        if (object_length >= 12) out.add(" More labels");
        return out;
    }
};

// The TOS note and marker the rules print, the counter they raise, and the size a
// fragmentation-needed reply asks for; no_plateau is set where the rules end the run.
struct MarkerModel {
    Piece text;
    int reached = 0, unreachable = 0, pending_mtu = 0;
    uint8_t tos_after = 0;  // last_tos once the markers ran
    bool no_plateau = false;

    MarkerModel(int code, uint8_t last_tos) {
        if (code == 0x101 || code == 0x102) {
            // A SYN-ACK or reset: its marker, reached, and no TOS note.
            text.add(code == 0x101 ? " [open]" : " [closed]");
            reached = 1;
            tos_after = last_tos;
            return;
        }
        int h = (area(0) & 0x0f) * 4;
        // An echo reply quotes no header and gives no note; last_tos stays.
        tos_after = last_tos;
        if (area(h) != 0) {
            tos_after = area(h + 9);
            if (tos_after != last_tos) text.add(" (TOS=%d!)", tos_after);
        }
        switch (code) {
        case 1: text.add(" !N"); unreachable = 1; break;
        case 2: text.add(" !H"); unreachable = 1; break;
        case 3: text.add(" !P"); reached = 1; break;
        case 4:
            if (area(8) <= 1) text.add(" !");
            reached = 1;
            break;
        case 5:
            if (!state.mtu_discovery) {
                text.add(" !F");
                unreachable = 1;
                break;
            }
            fragmentation_needed(area_be16(h + 6));
            break;
        case 6: text.add(" !S"); unreachable = 1; break;
        case 14: text.add(" !A"); unreachable = 1; break;
        default:
            // Every other unreachable code: " !" and the code; time exceeded prints nothing.
            if (code >= 7 && code <= 256) {
                text.add(" !%d", code - 1);
                unreachable = 1;
            }
            break;
        }
    }

    void fragmentation_needed(int mtu) {
        if (mtu < 68) mtu = 0;  // below the smallest IPv4 link: none reported
        if (mtu >= state.packet_size) {
            text.add(" !M>");
        } else if (mtu == 0) {
            pending_mtu = 0;
            for (int plateau : settings.MtuPlateaus) {
                if (plateau > 0 && plateau < state.packet_size) {
                    pending_mtu = plateau;
                    break;
                }
            }
            no_plateau = pending_mtu == 0;
            text.add(" !M?%d", pending_mtu);
        } else {
            pending_mtu = mtu;
            text.add(" !M=%d", mtu);
        }
    }
};

}  // namespace fuzz
