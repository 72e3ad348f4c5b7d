// The walk of a DNS reply (RFC 1035, 4.1) to the RNAME of its SOA answers.
#include <string.h>

#include <algorithm>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "hopinfo/owner.h"

namespace {

constexpr size_t answer_area_size = 512;
constexpr size_t header_size = 12;
constexpr uint16_t type_soa = 6;

// Appends the 0-terminated text s to the text in area, cut where the area is full.
void append_text(std::span<char> area, const char* s) {
    if (area.empty()) return;
    size_t length = std::min(strnlen(area.data(), area.size()), area.size() - 1);
    size_t room = area.size() - 1 - length;
    size_t n = std::min(strlen(s), room);
    memcpy(area.data() + length, s, n);
    area[length + n] = '\0';
}

}  // namespace

long expand_name(std::span<const uint8_t> reply, size_t pos, std::span<char> text) {
    long end = -1;  // behind the name's encoding at the first position
    int pointers = 0;
    for (;;) {
        bool past = false;
        const uint8_t n = read_u8(reply, pos, &past);
        if (past) return -1;
        if (n >= 192) {
            const uint16_t pointer = read_be16(reply, pos, &past);
            if (past) return -1;
            if (end < 0) end = static_cast<long>(pos + 2);
            // A loop of pointers would never reach a root label: after this many the
            // name counts as broken, whichever way the pointers lead.
            if (++pointers > name_pointer_limit) return -1;
            pos = pointer & 0x3FFF;
            continue;
        }
        if (n == 0) {
            append_text(text, " ");
            return end < 0 ? static_cast<long>(pos + 1) : end;
        }
        // Length bytes of 64 to 191 are not allowed by RFC 1035 but are read as label
        // lengths all the same; only the first 63 bytes fit the label area and are kept.
        if (reply.size() - (pos + 1) < n) return -1;
        char label[63 + 2];
        const size_t kept = std::min<size_t>(n, 63);
        memcpy(label, reply.data() + pos + 1, kept);
        label[kept] = '.';
        label[kept + 1] = '\0';
        append_text(text, label);
        pos += 1 + n;
    }
}

const char* soa_rname_from_reply(const uint8_t* reply, size_t r) {
    r = std::min(r, answer_area_size);
    if (r < header_size) return nullptr;
    const std::span<const uint8_t> area(reply, r);
    const uint16_t questions = read_be16(area, 4);
    const uint16_t answers = read_be16(area, 6);
    if (answers == 0) return nullptr;

    // Any name or fixed field that runs past the reply, and any name that follows too
    // many pointers, ends the walk with no result: such a reply is not trusted at all.
    size_t pos = header_size;
    for (unsigned i = 0; i < questions && pos < r; i++) {
        long behind = expand_name(area, pos, {});
        if (behind < 0) return nullptr;
        pos = static_cast<size_t>(behind) + 4;
    }

    const char* result = nullptr;
    for (unsigned i = 0; i < answers && pos < r; i++) {
        long behind = expand_name(area, pos, {});
        if (behind < 0) return nullptr;
        pos = static_cast<size_t>(behind);
        bool past = false;
        const uint16_t type = read_be16(area, pos, &past);
        (void)read_be16(area, pos + 2, &past);  // CLASS: an SOA of any class counts
        const uint16_t rdlength = read_be16(area, pos + 8, &past);
        if (past) return nullptr;
        const size_t rdata = pos + 10;
        if (type == type_soa) {
            state.owner_mailbox[0] = '\0';
            long rname = expand_name(area, rdata, {});
            if (rname < 0 || expand_name(area, static_cast<size_t>(rname), state.owner_mailbox) < 0)
                return nullptr;
            result = state.owner_mailbox;
        }
        pos = rdata + rdlength;
    }
    return result;
}
