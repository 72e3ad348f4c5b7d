// A forged DNS reply through the SOA walks (the in-addr.arpa one, answers only, and the
// ip6.arpa one, answers and else the authority section), and one name of it through the name
// expansion into a text area of a size the input picks. The reply lies in a heap block
// of exactly its length and the text area in one of exactly its size, so a read past
// the reply or a write past the area is caught.
#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "hopinfo/owner.h"

namespace {

constexpr size_t answer_area_size = 512;

// The mailbox area must hold a text ended within it, and a whole RNAME ends in the
// blank of its root label. Its bytes may hold 0 bytes of a label: the length counts.
void check_mailbox(const char* result) {
    FUZZ_CHECK(result == nullptr || result == state.owner_mailbox);
    if (!result) return;
    const size_t length = state.owner_mailbox_length;
    FUZZ_CHECK(length < sizeof state.owner_mailbox && state.owner_mailbox[length] == '\0');
    if (length + 1 < sizeof state.owner_mailbox) FUZZ_CHECK(length > 0 && result[length - 1] == ' ');
    FUZZ_CHECK(state.owner_label_end < static_cast<long>(length));
    if (state.owner_label_end >= 0) FUZZ_CHECK(result[state.owner_label_end] == '.');
    // owner_text shapes the text in place, then escapes it into owner_printed.
    const size_t shaped_length = shape_mailbox(state.owner_mailbox, length, state.owner_label_end);
    FUZZ_CHECK(shaped_length <= length);
    const char* shaped = state.owner_mailbox;
    if (shaped_length) FUZZ_CHECK(shaped[shaped_length - 1] != ' ' && shaped[shaped_length - 1] != '.');
    const char* printed = escape_owner(shaped, shaped_length, state.owner_printed);
    const size_t printed_length = strlen(printed);
    FUZZ_CHECK(printed_length >= shaped_length && printed_length <= 4 * shaped_length);
    for (size_t i = 0; i < printed_length; i++)
        FUZZ_CHECK(printed[i] >= 0x20 && printed[i] < 0x7F);
}

// The SOA walk as the rules give it, over the first r bytes. open is set wherever the
// rules leave the result to the implementation: a name or field that runs past r, more
// pointers in one name than the implementation must follow, a label longer than 63
// bytes, an RNAME text too long for the mailbox area.
struct WalkModel {
    const uint8_t* reply;
    size_t r;
    bool open = false;

    static constexpr int pointers_required = 16;

    // The position behind the name at pos, its text appended to *text; -1 once open.
    long name(size_t pos, std::string* text) {
        long behind = -1;
        for (int pointers = 0;;) {
            if (pos >= r) return fail();
            uint8_t n = reply[pos];
            if (n >= 192) {
                if (pos + 1 >= r || ++pointers > pointers_required) return fail();
                if (behind < 0) behind = static_cast<long>(pos + 2);
                pos = static_cast<size_t>((n & 0x3f) << 8 | reply[pos + 1]);
                continue;
            }
            if (n == 0) {
                *text += ' ';
                return behind < 0 ? static_cast<long>(pos + 1) : behind;
            }
            if (n > 63 || pos + 1 + n > r) return fail();
            text->append(reinterpret_cast<const char*>(reply + pos + 1), n);
            *text += '.';
            pos += 1 + n;
        }
    }

    long fail() {
        open = true;
        return -1;
    }

    uint16_t be16(size_t pos) { return static_cast<uint16_t>(reply[pos] << 8 | reply[pos + 1]); }

    // Walks count records from *p; the RNAME of each SOA met goes to *result. False when
    // the walk broke off (a name or fixed field past r: the rules leave that open).
    bool records(size_t* p, unsigned count, std::string* result, bool* found) {
        std::string unused;
        for (unsigned i = 0; i < count && *p < r; i++) {
            long behind = name(*p, &unused);
            if (behind < 0) return false;
            *p = static_cast<size_t>(behind);
            if (*p + 10 > r) {
                open = true;
                return false;
            }
            uint16_t type = be16(*p), rdlength = be16(*p + 8);
            size_t rdata = *p + 10;
            if (type == 6) {
                std::string rname;
                long mname_end = name(rdata, &unused);
                if (mname_end < 0 || name(static_cast<size_t>(mname_end), &rname) < 0) return false;
                if (rname.size() > 255) open = true;
                *result = rname;
                *found = true;
            }
            *p = rdata + rdlength;
        }
        return true;
    }

    // The RNAME text of the last SOA answer; found is false when there is none. With
    // authority, a reply without an SOA answer gives the last SOA of the authority section.
    std::string walk(bool* found, bool authority = false) {
        *found = false;
        std::string result, unused;
        if (r < 12) return result;
        unsigned questions = be16(4), answers = be16(6), authorities = be16(8);
        if (answers == 0 && (!authority || authorities == 0)) return result;
        size_t p = 12;
        for (unsigned i = 0; i < questions && p < r; i++) {
            long behind = name(p, &unused);
            if (behind < 0) return result;
            p = static_cast<size_t>(behind) + 4;
        }
        if (!records(&p, answers, &result, found)) {
            *found = false;
            return "";
        }
        if (*found || !authority) return result;
        if (!records(&p, authorities, &result, found)) *found = false;
        return *found ? result : "";
    }
};

// The walk of result against the model's; null and found must agree wherever the
// rules fix the result, and the text must be the model's.
void compare(const char* result, WalkModel& model, bool authority) {
    bool found;
    const std::string expected = model.walk(&found, authority);
    if (model.open) return;
    FUZZ_CHECK((result != nullptr) == found);
    if (result) FUZZ_CHECK(expected == std::string(result, state.owner_mailbox_length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    state.owner_mailbox[0] = '\0';
    // res_send's reply counts only as far as the 512-byte answer area reaches.
    const size_t r = std::min(size, answer_area_size);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[r]);
    memcpy(reply.get(), data, r);
    const char* result = soa_rname_from_reply(reply.get(), r);
    WalkModel model{reply.get(), r};
    compare(result, model, false);
    check_mailbox(result);

    state.owner_mailbox[0] = '\0';
    const char* result6 = soa_rname_from_reply6(reply.get(), r);
    WalkModel model6{reply.get(), r};
    compare(result6, model6, true);
    check_mailbox(result6);

    // One name, at a position and into a text area of a size taken from the last bytes.
    if (size < 3) return 0;
    const size_t pos = fuzz::be16_at(data, size, size - 2) % (r + 2);
    const size_t text_size = data[size - 3] % 300;
    std::unique_ptr<char[]> area(new char[text_size ? text_size : 1]);
    if (text_size) area[0] = '\0';
    NameText text{std::span<char>(area.get(), text_size)};
    const long behind = expand_name(std::span<const uint8_t>(reply.get(), r), pos, &text);
    FUZZ_CHECK(behind == -1 || (behind > static_cast<long>(pos) && behind <= static_cast<long>(r)));
    if (text_size) FUZZ_CHECK(text.length < text_size && area[text.length] == '\0');
    else FUZZ_CHECK(text.length == 0);
    return 0;
}
