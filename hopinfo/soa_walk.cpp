// The walk of a DNS reply (RFC 1035, 4.1) to the RNAME of its SOA answers.
#include <string.h>

#include <algorithm>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "hopinfo/lookup_area.h"
#include "hopinfo/owner.h"

namespace {

constexpr size_t answer_area_size = 512;
constexpr size_t header_size = 12;
constexpr uint16_t type_soa = 6;

// Appends the n bytes at s to text, cut where its area is full; the text stays ended by
// a 0 byte. Returns how many bytes were kept.
size_t append_bytes(NameText* text, const char* s, size_t n) {
    if (text->area.empty()) return 0;
    const size_t room = text->area.size() - 1 - text->length;
    const size_t kept = std::min(n, room);
    memcpy(text->area.data() + text->length, s, kept);
    text->length += kept;
    text->area[text->length] = '\0';
    return kept;
}

}  // namespace

long expand_name(std::span<const uint8_t> reply, size_t pos, NameText* text) {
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
            if (text) append_bytes(text, " ", 1);
            return end < 0 ? static_cast<long>(pos + 1) : end;
        }
        // Length bytes of 64 to 191 are not allowed by RFC 1035 but are read as label
        // lengths all the same; only the first 63 bytes fit the label area and are kept.
        if (reply.size() - (pos + 1) < n) return -1;
        if (text) {
            char label[63 + 1];
            const size_t kept = std::min<size_t>(n, 63);
            memcpy(label, reply.data() + pos + 1, kept);
            label[kept] = '.';
            // The mailbox's local part ends with its first label (RFC 1035, 8), whatever
            // bytes that label holds; the dot behind it is where the at sign goes.
            const bool first = text->label_end < 0;
            const size_t before = text->length;
            if (append_bytes(text, label, kept + 1) == kept + 1 && first)
                text->label_end = static_cast<long>(before + kept);
        }
        pos += 1 + n;
    }
}

namespace {

// Walks over count questions from *pos, stopping early at the reply's end. False when
// a name runs past the reply or follows too many pointers.
bool walk_questions(std::span<const uint8_t> area, size_t* pos, unsigned count) {
    for (unsigned i = 0; i < count && *pos < area.size(); i++) {
        long behind = expand_name(area, *pos, nullptr);
        if (behind < 0) return false;
        *pos = static_cast<size_t>(behind) + 4;
    }
    return true;
}

// Walks count resource records from *pos, stopping early at the reply's end; each SOA
// record met puts its RNAME into the thread's owner_mailbox and sets *found. False when a name
// or fixed field runs past the reply or a name follows too many pointers.
bool walk_records(std::span<const uint8_t> area, size_t* pos, unsigned count, bool* found) {
    for (unsigned i = 0; i < count && *pos < area.size(); i++) {
        long behind = expand_name(area, *pos, nullptr);
        if (behind < 0) return false;
        const size_t at = static_cast<size_t>(behind);
        bool past = false;
        const uint16_t type = read_be16(area, at, &past);
        (void)read_be16(area, at + 2, &past);  // CLASS: an SOA of any class counts
        const uint16_t rdlength = read_be16(area, at + 8, &past);
        if (past) return false;
        const size_t rdata = at + 10;
        if (type == type_soa) {
            LookupArea& own = lookup_area();
            NameText text{std::span<char>(own.owner_mailbox, sizeof RunState::owner_mailbox)};
            text.area[0] = '\0';
            long rname = expand_name(area, rdata, nullptr);
            if (rname < 0 || expand_name(area, static_cast<size_t>(rname), &text) < 0) return false;
            *own.owner_mailbox_length = text.length;
            *own.owner_label_end = text.label_end;
            *found = true;
        }
        *pos = rdata + rdlength;
    }
    return true;
}

}  // namespace

// Any name or fixed field that runs past the reply, and any name that follows too many
// pointers, ends the walk with no result: such a reply is not trusted at all.
const char* soa_rname_from_reply(const uint8_t* reply, size_t r) {
    r = std::min(r, answer_area_size);
    if (r < header_size) return nullptr;
    const std::span<const uint8_t> area(reply, r);
    const uint16_t questions = read_be16(area, 4);
    const uint16_t answers = read_be16(area, 6);
    if (answers == 0) return nullptr;

    size_t pos = header_size;
    bool found = false;
    if (!walk_questions(area, &pos, questions) || !walk_records(area, &pos, answers, &found)) return nullptr;
    return found ? lookup_area().owner_mailbox : nullptr;
}

const char* soa_rname_from_reply6(const uint8_t* reply, size_t r) {
    r = std::min(r, answer_area_size);
    if (r < header_size) return nullptr;
    const std::span<const uint8_t> area(reply, r);
    const uint16_t questions = read_be16(area, 4);
    const uint16_t answers = read_be16(area, 6);
    const uint16_t authorities = read_be16(area, 8);
    if (answers == 0 && authorities == 0) return nullptr;

    // The response code is not looked at: NXDOMAIN is how a zone says that the name is
    // not in it, and the SOA it sends along is the owner asked for. The additional
    // section is never walked.
    size_t pos = header_size;
    bool found = false;
    if (!walk_questions(area, &pos, questions) || !walk_records(area, &pos, answers, &found)) return nullptr;
    if (found) return lookup_area().owner_mailbox;
    if (!walk_records(area, &pos, authorities, &found)) return nullptr;
    return found ? lookup_area().owner_mailbox : nullptr;
}
