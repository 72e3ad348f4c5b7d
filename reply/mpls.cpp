#include "reply/mpls.h"

#include "cli/run_records.h"
#include "cli/wire.h"
#include "report/report.h"

// RFC 4884 puts the extension structure behind a quote of at least 128 bytes;
// it is always looked for behind exactly 128, after a 20-byte outer header and
// the 8-byte ICMP header, without consulting either length field.
static const int extension_offset = 20 + 8 + 128;

void print_mpls_label(const uint8_t* packet, int length) {
    print_label_stack(std::span<const uint8_t>(packet, sizeof state.ReplyPacket), length, extension_offset);
}

void print_label_stack(std::span<const uint8_t> area, int length, int e) {
    if (length <= e + 4) return;
    uint8_t first = read_u8(area, e);
    if (first >> 4 != 2 || (first & 0x0f) != 0 || read_u8(area, e + 1) != 0) return;
    if (read_be16(area, e + 2) == 0) return;  // checksum present, not verified

    int object_length = read_be16(area, e + 4);
    int class_number = read_u8(area, e + 6), class_type = read_u8(area, e + 7);
    MplsStack stack;
    stack.count = 0;
    stack.label_shown = false;
    if (object_length >= 8 && class_number == 1 && class_type == 1) {
        // RFC 4950 incoming label stack. The line shows the first entry only, read
        // where the object puts it even beyond the datagram, from what the area holds;
        // the entries behind it are kept while both the object and the datagram hold them.
        for (int i = 0; i < mpls_entry_limit && (i == 0 || (8 + 4 * i <= object_length &&
                                                             e + 8 + 4 * i + 4 <= length)); i++) {
            int at = e + 8 + 4 * i;
            uint8_t b0 = read_u8(area, at), b1 = read_u8(area, at + 1), b2 = read_u8(area, at + 2);
            stack.entries[i] = MplsEntry{static_cast<uint32_t>(b0) * 4096 + b1 * 16u + (b2 >> 4u),
                                         (b2 >> 1u) & 7u, b2 & 1u, read_u8(area, at + 3)};
            stack.count = i + 1;
        }
        uint64_t label = stack.entries[0].label;
        uint32_t exp = stack.entries[0].exp;
        if (label != state.last_mpls_label || exp != state.last_mpls_exp) {
            state.last_mpls_label = label;
            state.last_mpls_exp = exp;
            stack.label_shown = true;
        }
    }
    stack.more_labels = object_length >= 12;
    if (stack.count > 0 || stack.more_labels) report->mpls(stack);
}

void print_mpls_label6(const uint8_t* packet, int length) {
    std::span<const uint8_t> area(packet, sizeof state.ReplyPacket);
    int words = read_u8(area, 4);
    print_label_stack(area, length, 8 + (words ? 8 * words : 128));
}
