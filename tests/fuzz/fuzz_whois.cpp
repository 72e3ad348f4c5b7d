// A forged whois reply through the origin search, with the default keys and, when the
// input starts with three NUL-ended keys, with those keys as the ROUTE_DELIMITER,
// PREFIX_DELIMITER and DATA_DELIMITER variables would give them. The reply lies in a
// heap block of exactly its length, without a terminating 0 byte, and each key in one
// of its own, so a read past either is caught.
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "hopinfo/origin.h"

namespace {

constexpr size_t key_limit = 99;  // the lookup cuts each variable to 99 characters
constexpr const char no_entries[] = "%%  No entries found for the selected source(s).";

// The list holds "/" and origin tokens only: bytes 0x30 to 0x7F, at most 99 in a row.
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
        FUZZ_CHECK(b >= 0x2f && b <= 0x7f);
        run = b == '/' ? 0 : run + 1;
        FUZZ_CHECK(run <= key_limit);
    }
}

// Searches the n bytes at from, copied into a heap block of exactly n bytes (new char[0]
// for an empty reply, so the pointer is never null, as the lookup's own area is not).
void search(const uint8_t* from, size_t n, const char* route, const char* prefix, const char* origin) {
    std::unique_ptr<char[]> reply(new char[n]);
    memcpy(reply.get(), from, n);
    state.origin_list[0] = '\0';
    const char* result = origins_from_reply(reply.get(), n, route, prefix, origin);
    check_result(result, reply.get(), n);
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
