// A forged DNS reply through the SOA walk, and one name of it through the name
// expansion into a text area of a size the input picks. The reply lies in a heap block
// of exactly its length and the text area in one of exactly its size, so a read past
// the reply or a write past the area is caught.
#include <algorithm>
#include <memory>

#include "fuzz_support.h"
#include "hopinfo/owner.h"

namespace {

constexpr size_t answer_area_size = 512;

// The mailbox area must hold a text ended within it, and a whole RNAME ends in the
// blank of its root label.
void check_mailbox(const char* result) {
    FUZZ_CHECK(result == nullptr || result == state.owner_mailbox);
    const char* end = static_cast<const char*>(memchr(state.owner_mailbox, '\0', sizeof state.owner_mailbox));
    FUZZ_CHECK(end != nullptr);
    if (!result) return;
    size_t length = static_cast<size_t>(end - result);
    if (length + 1 < sizeof state.owner_mailbox) FUZZ_CHECK(length > 0 && result[length - 1] == ' ');
    // owner_text shapes the text in place before it prints it.
    const char* shaped = shape_mailbox(state.owner_mailbox);
    size_t shaped_length = strlen(shaped);
    FUZZ_CHECK(shaped_length <= length);
    if (shaped_length) FUZZ_CHECK(shaped[shaped_length - 1] != ' ' && shaped[shaped_length - 1] != '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    state.owner_mailbox[0] = '\0';
    // res_send's reply counts only as far as the 512-byte answer area reaches.
    const size_t r = std::min(size, answer_area_size);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[r]);
    memcpy(reply.get(), data, r);
    check_mailbox(soa_rname_from_reply(reply.get(), r));

    // One name, at a position and into a text area of a size taken from the last bytes.
    if (size < 3) return 0;
    const size_t pos = fuzz::be16_at(data, size, size - 2) % (r + 2);
    const size_t text_size = data[size - 3] % 300;
    std::unique_ptr<char[]> text(new char[text_size ? text_size : 1]);
    if (text_size) text[0] = '\0';
    const long behind = expand_name(std::span<const uint8_t>(reply.get(), r), pos,
                                    std::span<char>(text.get(), text_size));
    FUZZ_CHECK(behind == -1 || (behind > static_cast<long>(pos) && behind <= static_cast<long>(r)));
    if (text_size) FUZZ_CHECK(memchr(text.get(), '\0', text_size) != nullptr);
    return 0;
}
