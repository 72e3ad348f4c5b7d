/*
 * Cuts scenario text into pieces and converts them to range-checked values, leaving through bad()
 * at the first one that does not fit. split and words return views into the caller's text, so that
 * text must outlive them, while the converters return values of their own. The compound readers
 * build on the simple ones: mpls_extension on split and parse_int, parse_ip_options on
 * parse_hex_value. The functions keep no state between calls apart from the constant table of
 * reply names.
 */
#include "scenario_values.h"

#include <arpa/inet.h>
#include <charconv>
#include <map>
#include <stdlib.h>

#include "checksum.h"
#include "cli/wire.h"
#include "hex.h"

namespace netsim {

// Does not return, so callers use a checked value right after the test without an else branch.
void bad(std::string message) { throw ScenarioError{std::move(message)}; }

// Yields one piece more than there are separators, so the result is never empty and callers may
// read element 0 unchecked: "" gives one empty piece, "a," gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

long parse_int(std::string_view text, long lo, long hi, std::string_view what) {
    long v = 0;
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus sign, so the plus is dropped first.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Comparing end with the end of the text rejects trailing characters, as in "12ms". A number
    // too large for long also fails here, not in the range test.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        bad(std::string(what) + ": '" + std::string(text) + "' is not a whole number");
    if (v < lo || v > hi)
        bad(std::string(what) + ": " + std::string(text) + " is outside " + std::to_string(lo) +
            " to " + std::to_string(hi));
    return v;
}

double parse_ms(std::string_view text, std::string_view what) {
    std::string copy(text);
    char* end = nullptr;
    double v = strtod(copy.c_str(), &end);
    // Written as !(v >= 0) so that NaN, for which every comparison is false, is refused along with
    // negative times; the upper bound stops infinity.
    if (copy.empty() || *end != '\0' || !(v >= 0) || v > 3600000)
        bad(std::string(what) + ": '" + copy + "' is not a time of 0 to 3600000 ms");
    return v;
}

uint32_t parse_address(std::string_view text) {
    in_addr a{};
    std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), &a) != 1)
        bad("'" + copy + "' is not a dotted-decimal IPv4 address");
    return ntohl(a.s_addr);
}

Address6 parse_address6(std::string_view text) {
    Address6 a{};
    std::string copy(text);
    if (inet_pton(AF_INET6, copy.c_str(), a.data()) != 1) bad("'" + copy + "' is not an IPv6 address");
    return a;
}

// A table row holds the kind, the ICMP code, then the ICMPv6 type and code: port-unreach is code 3
// for IPv4 but type 1, code 4 for IPv6. With a colon the table is bypassed and the number serves
// both families, so "te:1" gives code 1 in each. "unreachable" has no row and needs its code.
ReplySpec parse_reply(std::string_view text) {
    // Each with the ICMPv6 type and code it means for an IPv6 probe (RFC 4443).
    static const std::map<std::string_view, ReplySpec> named = {
        {"auto", {ReplyKind::Auto, 0, 0, 0}},
        {"time-exceeded", {ReplyKind::TimeExceeded, 0, 3, 0}},
        {"te", {ReplyKind::TimeExceeded, 0, 3, 0}},
        {"net-unreach", {ReplyKind::Unreachable, 0, 1, 0}},
        {"host-unreach", {ReplyKind::Unreachable, 1, 1, 3}},
        {"proto-unreach", {ReplyKind::Unreachable, 2, 4, 1}},
        {"port-unreach", {ReplyKind::Unreachable, 3, 1, 4}},
        {"frag-needed", {ReplyKind::Unreachable, 4, 2, 0}},
        {"too-big", {ReplyKind::Unreachable, 4, 2, 0}},
        {"srcroute-failed", {ReplyKind::Unreachable, 5, 1, 5}},
        {"admin-prohib", {ReplyKind::Unreachable, 13, 1, 1}},
        {"param-problem", {ReplyKind::ParamProblem, 0, 4, 1}},
        {"echo-reply", {ReplyKind::EchoReply, 0, 129, 0}},
        {"syn-ack", {ReplyKind::SynAck, 0, 0, 0}},
        {"rst", {ReplyKind::Reset, 0, 0, 0}},
        {"replay", {ReplyKind::Replay, 0, 0, 0}},
        {"none", {ReplyKind::None, 0, 0, 0}},
    };
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        int code = static_cast<int>(parse_int(text.substr(colon + 1), 0, 255, "reply code"));
        if (name == "time-exceeded" || name == "te") return {ReplyKind::TimeExceeded, code, 3, code};
        if (name == "unreachable" || name == "unreach") return {ReplyKind::Unreachable, code, 1, code};
        bad("reply '" + std::string(text) + "': only time-exceeded:CODE and unreachable:CODE take a code");
    }
    auto it = named.find(name);
    if (it == named.end()) bad("unknown reply kind '" + std::string(text) + "'");
    return it->second;
}

Bytes mpls_extension(std::string_view text) {
    std::vector<std::string_view> entries = split(text, '+');
    // Four bytes of extension header, four of object header, then four per entry. The length field
    // at offset 4 leaves out the extension header: two entries make 16 bytes with a length of 12.
    Bytes ext(8 + 4 * entries.size(), 0);
    write_u8(ext, 0, 0x20);  // version 2, reserved 0
    write_be16(ext, 4, static_cast<uint16_t>(4 + 4 * entries.size()));
    write_u8(ext, 6, 1);  // class 1: MPLS label stack
    write_u8(ext, 7, 1);  // C-Type 1: incoming stack
    for (size_t i = 0; i < entries.size(); ++i) {
        std::vector<std::string_view> f = split(entries[i], '/');
        if (f.size() > 3) bad("mpls entry '" + std::string(entries[i]) + "' is not LABEL[/EXP[/TTL]]");
        uint32_t label = static_cast<uint32_t>(parse_int(f[0], 0, 0xfffff, "mpls label"));
        uint32_t exp = f.size() > 1 ? static_cast<uint32_t>(parse_int(f[1], 0, 7, "mpls exp")) : 0;
        uint32_t ttl = f.size() > 2 ? static_cast<uint32_t>(parse_int(f[2], 0, 255, "mpls ttl")) : 1;
        uint32_t bottom = i + 1 == entries.size() ? 1 : 0;
        // The label takes the top 20 bits, then 3 bits of EXP, the bottom flag and 8 bits of TTL;
        // the ranges above keep them from overlapping. A lone "100" gives 0x00064101.
        write_be32(ext, 8 + 4 * i, label << 12 | exp << 9 | bottom << 8 | ttl);
    }
    // Comes last because the checksum covers the whole structure, with its own field still zero.
    store_checksum(ext, 2);
    return ext;
}

Bytes parse_hex_value(std::string_view text, std::string_view what) {
    std::optional<Bytes> bytes = parse_hex(text);
    if (!bytes || bytes->empty())
        bad(std::string(what) + ": '" + std::string(text) + "' is not an even number of hex digits");
    return *bytes;
}

Bytes parse_ip_options(std::string_view text) {
    Bytes opt = parse_hex_value(text, "ip-opt");
    while (opt.size() % 4 != 0) opt.push_back(0);  // end-of-option-list padding
    // An IPv4 header is at most 60 bytes, 20 of them fixed. The size tested and reported is the
    // padded one: 37 bytes become 40 and pass, 41 are refused as 44.
    if (opt.size() > 40) bad("ip-opt: " + std::to_string(opt.size()) + " bytes, at most 40 fit an IPv4 header");
    return opt;
}

}  // namespace netsim
