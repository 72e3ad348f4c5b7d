// The search for the origins of the most specific route entries in a whois reply.
#include <arpa/inet.h>
#include <limits.h>
#include <string.h>

#include <string_view>

#include "cli/run_records.h"
#include "hopinfo/lookup_area.h"
#include "hopinfo/origin.h"

namespace {

constexpr std::string_view no_entries_answer = "%%  No entries found for the selected source(s).";
constexpr size_t token_limit = 99;
constexpr size_t list_room = sizeof(RunState::origin_list) - 1;

// The decimal number at pos as glibc's atoi reads it (strtol saturating at the long
// range, then narrowed to int); intended, so a runaway digit string reads as atoi would.
int read_prefix_length(std::string_view text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) pos++;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        pos++;
    }
    unsigned long magnitude = 0;
    const unsigned long bound = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++) {
        unsigned long digit = static_cast<unsigned long>(text[pos] - '0');
        magnitude = magnitude > (bound - digit) / 10 ? bound : magnitude * 10 + digit;
    }
    long value = negative ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
    return static_cast<int>(value);
}

// The origin token: blanks and tabs skipped, then the bytes 0x30..0x7E, at most 99.
// DEL (0x7F) is a control byte like those below 0x20, and ends the token as they do:
// the token is printed as it is, and the terminal must get no raw control byte.
std::string_view read_token(std::string_view text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
    size_t end = pos;
    while (end < text.size() && end - pos < token_limit) {
        unsigned char c = static_cast<unsigned char>(text[end]);
        if (c < 0x30 || c >= 0x7F) break;
        end++;
    }
    // Built from the bounds above, not with substr, whose range check would pull in
    // the C++ runtime's exception support for a throw that cannot happen here.
    return std::string_view(text.data() + pos, end - pos);
}

// Adds the token to the thread's origin list as the rule says: a fresh list at a new best
// prefix length, the token once only. The list is 111 characters; a "/" and token that
// would not fit are dropped whole and the list stays as it was.
void add_origin(std::string_view token, bool new_best) {
    char* list = lookup_area().origin_list;
    if (new_best) list[0] = '\0';
    size_t length = strlen(list);
    if (length + 1 > list_room) return;
    list[length] = '/';
    list[length + 1] = '\0';

    char wanted[token_limit + 1];
    memcpy(wanted, token.data(), token.size());
    wanted[token.size()] = '\0';
    // A plain substring test over the list text, "/" included; intended: with AS12
    // listed, AS1 counts as present, and an empty token is always present.
    if (strstr(list, wanted) || length + 1 + token.size() > list_room) {
        list[length] = '\0';
        return;
    }
    memcpy(list + length + 1, wanted, token.size() + 1);
}

// The AS number of an origin token, AS followed by decimal digits (RFC 2622 writes
// AS in capitals, and RPSL keys ignore case), or -1 for any other token: one that
// runs past 32 bits (RFC 6793), or text behind the digits ("AS65000-TEST" reads as
// the token "AS65000", so a dash already ends it).
long long as_number(std::string_view token) {
    if (token.size() < 3 || (token[0] != 'A' && token[0] != 'a') || (token[1] != 'S' && token[1] != 's')) return -1;
    long long value = 0;
    for (size_t i = 2; i < token.size(); i++) {
        if (token[i] < '0' || token[i] > '9') return -1;
        value = value * 10 + (token[i] - '0');
        if (value > 0xffffffffLL) return -1;
    }
    return value;
}

// Adds the token's number to the thread's origin numbers beside the printed list: a fresh
// set at a new best prefix length, each number once. Unlike the list's substring test
// AS1 beside AS12 is a number of its own, and the list's 111 characters do not bound it.
void add_origin_number(std::string_view token, bool new_best) {
    OriginNumbers& found = *lookup_area().origin_numbers;
    if (new_best) found.count = 0;
    long long number = as_number(token);
    if (number < 0) return;
    for (int i = 0; i < found.count; i++)
        if (found.numbers[i] == number) return;
    if (found.count < origin_number_limit) found.numbers[found.count++] = static_cast<uint32_t>(number);
}

// The search over text for the route entries that counts accepts: counts(r, p, L) is
// asked of the entry whose route key ends at r, with its prefix delimiter at p and its
// prefix length L (already above 0 and at least the best so far).
template <typename Counts>
const char* search_origins(std::string_view text, std::string_view route, std::string_view prefix,
                           std::string_view origin, Counts counts) {
    lookup_area().origin_numbers->count = 0;
    if (text.starts_with(no_entries_answer)) return "NONE";

    int best = 0;
    lookup_area().origin_list[0] = '\0';

    // The reply is one text, never split into lines or objects: each key is searched
    // through the rest of the whole reply, so a key may be found in a later object.
    for (size_t r = text.find(route); r != std::string_view::npos; r = text.find(route, r + 1)) {
        size_t p = text.find(prefix, r);
        int prefix_length = p == std::string_view::npos ? 0 : read_prefix_length(text, p + prefix.size());
        if (prefix_length <= 0 || prefix_length < best) continue;
        if (!counts(r + route.size(), p, prefix_length)) continue;

        size_t k = text.find(origin, p);
        if (k == std::string_view::npos) continue;
        // The character right behind the key is passed over unseen (normally the blank
        // of "origin: AS1", or the line end of a key that ends its line).
        size_t value = k + origin.size();
        if (value < text.size()) value++;

        add_origin(read_token(text, value), prefix_length > best);
        add_origin_number(read_token(text, value), prefix_length > best);
        if (prefix_length > best) best = prefix_length;
    }
    if (best <= 0) {
        lookup_area().origin_numbers->count = 0;
        return nullptr;
    }
    return lookup_area().origin_list[0] == '\0' ? lookup_area().origin_list : lookup_area().origin_list + 1;
}

// Whether the prefix text [from, to) of text, blanks and tabs around it left out, is an
// IPv6 address whose first length bits (1 to 128) are those of addr.
bool prefix_holds(std::string_view text, size_t from, size_t to, int length, const in6_addr& addr) {
    if (length > 128) return false;
    while (from < to && (text[from] == ' ' || text[from] == '\t')) from++;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) to--;
    char written[INET6_ADDRSTRLEN];
    if (to - from >= sizeof written) return false;
    memcpy(written, text.data() + from, to - from);
    written[to - from] = '\0';
    in6_addr network;
    if (inet_pton(AF_INET6, written, &network) != 1) return false;
    const int whole = length / 8, rest = length % 8;
    if (memcmp(network.s6_addr, addr.s6_addr, static_cast<size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> rest);
    return (network.s6_addr[whole] & mask) == (addr.s6_addr[whole] & mask);
}

}  // namespace

const char* origins_from_reply(const char* reply, size_t length, const char* route_key,
                               const char* prefix_key, const char* origin_key) {
    std::string_view text(reply, strnlen(reply, length));
    return search_origins(text, route_key, prefix_key, origin_key, [](size_t, size_t, int) { return true; });
}

const char* origins6_from_reply(const char* reply, size_t length, const char* route_key,
                                const char* prefix_key, const char* origin_key, const in6_addr& addr) {
    std::string_view text(reply, strnlen(reply, length));
    // A registry answers an IPv6 query with every route6 object that overlaps it, the
    // less specific ones and, with some servers, more specific ones that do not hold
    // the address. Only a prefix that holds the address says who originates it, and a
    // prefix text that does not read as an IPv6 address holds nothing.
    return search_origins(text, route_key, prefix_key, origin_key, [&](size_t from, size_t p, int prefix_length) {
        return p >= from && prefix_holds(text, from, p, prefix_length, addr);
    });
}
