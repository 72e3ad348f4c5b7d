// A forged whois reply through the origin search, with the default keys and, when the
// input starts with three NUL-ended keys, with those keys as the ROUTE_DELIMITER,
// PREFIX_DELIMITER and DATA_DELIMITER variables would give them; and through the IPv6
// search (route6 entries whose prefix holds the address) with the default keys, for
// 2001:db8:1::1 and for the address of the input's first 16 bytes. The reply lies in a
// heap block of exactly its length, without a terminating 0 byte, and each key in one
// of its own, so a read past either is caught. The origin numbers found beside the list
// are compared with the model too, and each search runs again as a lookup thread makes
// it, into an area of its own in exact-size heap blocks, which must give the same.
#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "hopinfo/lookup_area.h"
#include "hopinfo/origin.h"

namespace {

constexpr size_t key_limit = 99;  // the lookup cuts each variable to 99 characters
constexpr const char no_entries[] = "%%  No entries found for the selected source(s).";

// The list holds "/" and origin tokens only: bytes 0x30 to 0x7E (DEL, 0x7F, is a control
// byte and ends a token), at most 99 in a row.
void check_result(const char* result, const char* text, size_t length) {
    const bool registry_has_none = strnlen(text, length) >= sizeof no_entries - 1 &&
                                   memcmp(text, no_entries, sizeof no_entries - 1) == 0;
    FUZZ_CHECK(registry_has_none == (result != nullptr && strcmp(result, "NONE") == 0 &&
                                     (result < state.origin_list || result >= state.origin_list + sizeof state.origin_list)));
    if (!result || registry_has_none) return;
    FUZZ_CHECK(result == state.origin_list || result == state.origin_list + 1);
    const char* end = static_cast<const char*>(memchr(state.origin_list, '\0', sizeof state.origin_list));
    FUZZ_CHECK(end != nullptr);
    size_t run = 0;
    for (const char* c = result; c < end; c++) {
        const unsigned char b = static_cast<unsigned char>(*c);
        FUZZ_CHECK(b >= 0x2f && b <= 0x7e);
        run = b == '/' ? 0 : run + 1;
        FUZZ_CHECK(run <= key_limit);
    }
}

// Searches the n bytes at from, copied into a heap block of exactly n bytes (new char[0]
// for an empty reply, so the pointer is never null, as the lookup's own area is not).
// The origin search as the rules give it. open is set where the rules leave the result
// to the implementation: a "/" and token that no longer fit the 111-character list.
struct SearchModel {
    bool open = false;
    // The AS numbers beside the list: of each counted origin that is AS (either case)
    // and decimal digits within 32 bits, each once, afresh at a new best length, at
    // most 64; the list's length and its substring test bound none of them.
    std::vector<uint32_t> numbers;

    static long long number_of(const std::string& token) {
        if (token.size() < 3 || (token[0] != 'A' && token[0] != 'a') || (token[1] != 'S' && token[1] != 's'))
            return -1;
        unsigned long long value = 0;
        for (size_t i = 2; i < token.size(); i++) {
            if (token[i] < '0' || token[i] > '9') return -1;
            value = value * 10 + static_cast<unsigned>(token[i] - '0');
            if (value > 0xffffffffull) return -1;
        }
        return static_cast<long long>(value);
    }

    // With holder, an entry counts only when the text between its route key and its
    // prefix delimiter, blanks and tabs around it left out, is an IPv6 address whose
    // first L bits are those of *holder, L at most 128.
    static bool holds(std::string_view text, size_t from, size_t to, int length, const in6_addr& holder) {
        if (to < from || length > 128) return false;
        std::string written(text.substr(from, to - from));
        written.erase(0, written.find_first_not_of(" \t") == std::string::npos ? written.size()
                                                                               : written.find_first_not_of(" \t"));
        while (!written.empty() && (written.back() == ' ' || written.back() == '\t')) written.pop_back();
        if (written.find('\0') != std::string::npos) return false;
        in6_addr network;
        if (inet_pton(AF_INET6, written.c_str(), &network) != 1) return false;
        for (int bit = 0; bit < length; bit++) {
            const int byte = bit / 8, shift = 7 - bit % 8;
            if ((network.s6_addr[byte] >> shift & 1) != (holder.s6_addr[byte] >> shift & 1)) return false;
        }
        return true;
    }

    // Returns the result text; *none is set when the result is null.
    std::string search(std::string_view text, const std::string& route, const std::string& prefix,
                       const std::string& origin, bool* none, const in6_addr* holder = nullptr) {
        *none = false;
        numbers.clear();
        if (text.starts_with(no_entries)) return "NONE";
        int best = 0;
        std::string list;
        for (size_t r = text.find(route); r != std::string_view::npos; r = text.find(route, r + 1)) {
            size_t p = text.find(prefix, r);
            int length = 0;
            if (p != std::string_view::npos) {
                // atoi itself, over a 0-ended copy of the part it can read.
                std::string_view rest = text.substr(p + prefix.size());
                std::string behind(rest.substr(0, rest.find_first_not_of(" \t\n\v\f\r+-0123456789")));
                length = atoi(behind.c_str());
            }
            if (length <= 0 || length < best) continue;
            if (holder && !holds(text, r + route.size(), p, length, *holder)) continue;
            size_t k = text.find(origin, p);
            if (k == std::string_view::npos) continue;
            size_t v = std::min(k + origin.size() + 1, text.size());
            while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) v++;
            size_t e = v;
            // The token: printable bytes from 0x30 on; a control byte, DEL among them, ends it.
            while (e < text.size() && static_cast<unsigned char>(text[e]) >= 0x30 &&
                   static_cast<unsigned char>(text[e]) <= 0x7e)
                e++;
            std::string token(text.substr(v, std::min<size_t>(e - v, 99)));
            if (length > best) {
                list = "/";
                numbers.clear();
                best = length;
            } else {
                list += "/";
            }
            const long long number = number_of(token);
            if (number >= 0 && std::find(numbers.begin(), numbers.end(), number) == numbers.end() &&
                numbers.size() < 64)
                numbers.push_back(static_cast<uint32_t>(number));
            if (open) continue;
            if (list.find(token) != std::string::npos) {
                list.pop_back();
            } else {
                list += token;
            }
            // Past 111 characters the list is the implementation's; the numbers go on.
            if (list.size() > 111) open = true;
        }
        if (best <= 0) {
            *none = true;
            numbers.clear();
            return "";
        }
        return list.empty() ? list : list.substr(1);
    }
};

// The numbers found beside the list are those of the model, in its order. Whether the
// list is null or not is the model's to say even where its text is open.
void check_numbers(const SearchModel& model) {
    const OriginNumbers& found = state.origin_numbers;
    FUZZ_CHECK(found.count == static_cast<int>(model.numbers.size()));
    for (int i = 0; i < found.count; i++) FUZZ_CHECK(found.numbers[i] == model.numbers[static_cast<size_t>(i)]);
}

// The same search as a lookup thread makes it, into an area of its own: the list and the
// numbers in heap blocks of exactly their sizes, so a write past either is caught, and
// nothing of the main thread's fields in state may change. It must give what the search
// into state gave (result is that search's list, numbers its numbers).
template <typename Search>
void check_thread_area(Search run_search, const char* result, const OriginNumbers& numbers) {
    std::unique_ptr<char[]> list(new char[sizeof state.origin_list]);
    std::unique_ptr<OriginNumbers> found(new OriginNumbers{});
    list[0] = '\0';
    LookupArea area{};
    area.origin_list = list.get();
    area.origin_numbers = found.get();
    area.whois_cancel_fd = -1;
    char main_list[sizeof state.origin_list];
    memcpy(main_list, state.origin_list, sizeof main_list);
    const OriginNumbers main_numbers = state.origin_numbers;

    use_lookup_area(&area);
    const char* own = run_search();
    use_lookup_area(nullptr);

    FUZZ_CHECK(memcmp(main_list, state.origin_list, sizeof main_list) == 0);
    FUZZ_CHECK(memcmp(&main_numbers, &state.origin_numbers, sizeof main_numbers) == 0);
    FUZZ_CHECK((own == nullptr) == (result == nullptr));
    if (own) {
        FUZZ_CHECK(strcmp(own, result) == 0);
        const bool in_state = result >= state.origin_list && result < state.origin_list + sizeof state.origin_list;
        FUZZ_CHECK(in_state == (own >= list.get() && own < list.get() + sizeof state.origin_list));
    }
    FUZZ_CHECK(found->count == numbers.count);
    for (int i = 0; i < found->count; i++) FUZZ_CHECK(found->numbers[i] == numbers.numbers[i]);
}

void search(const uint8_t* from, size_t n, const char* route, const char* prefix, const char* origin) {
    std::unique_ptr<char[]> reply(new char[n]);
    memcpy(reply.get(), from, n);
    state.origin_list[0] = '\0';
    const char* result = origins_from_reply(reply.get(), n, route, prefix, origin);
    check_result(result, reply.get(), n);
    SearchModel model;
    bool none;
    const std::string expected =
        model.search(std::string_view(reply.get(), strnlen(reply.get(), n)), route, prefix, origin, &none);
    if (!model.open) {
        FUZZ_CHECK((result == nullptr) == none);
        if (result) FUZZ_CHECK(expected == result);
    }
    check_numbers(model);
    check_thread_area([&] { return origins_from_reply(reply.get(), n, route, prefix, origin); }, result,
                      state.origin_numbers);
}

void search6(const uint8_t* from, size_t n, const in6_addr& addr) {
    std::unique_ptr<char[]> reply(new char[n]);
    memcpy(reply.get(), from, n);
    state.origin_list[0] = '\0';
    const char* result = origins6_from_reply(reply.get(), n, "route6:", "/", "origin:", addr);
    check_result(result, reply.get(), n);
    SearchModel model;
    bool none;
    const std::string expected = model.search(std::string_view(reply.get(), strnlen(reply.get(), n)), "route6:",
                                              "/", "origin:", &none, &addr);
    if (!model.open) {
        FUZZ_CHECK((result == nullptr) == none);
        if (result) FUZZ_CHECK(expected == result);
    }
    check_numbers(model);
    check_thread_area([&] { return origins6_from_reply(reply.get(), n, "route6:", "/", "origin:", addr); }, result,
                      state.origin_numbers);
}

// A key of the input, in a block of its own, cut as the variable would be.
std::vector<char> key(const uint8_t* from, size_t n) {
    std::vector<char> k(from, from + std::min(n, key_limit));
    k.push_back('\0');
    k.shrink_to_fit();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    search(data, size, "route:", "/", "origin:");
    in6_addr addr{};
    inet_pton(AF_INET6, "2001:db8:1::1", &addr);
    search6(data, size, addr);
    if (size >= 16) {
        memcpy(addr.s6_addr, data, 16);
        search6(data, size, addr);
    }

    size_t pos = 0;
    std::vector<std::vector<char>> keys;
    while (keys.size() < 3) {
        const void* nul = memchr(data + pos, 0, size - pos);
        if (!nul) return 0;
        size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
        keys.push_back(key(data + pos, end - pos));
        pos = end + 1;
    }
    search(data + pos, size - pos, keys[0].data(), keys[1].data(), keys[2].data());
    return 0;
}
