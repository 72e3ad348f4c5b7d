#include "reply/mpls.h"

#include <stdio.h>

#include "cli/run_records.h"
#include "cli/wire.h"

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
    if (object_length >= 8 && class_number == 1 && class_type == 1) {
        // RFC 4950 incoming label stack: only the first entry is decoded.
        uint8_t b0 = read_u8(area, e + 8), b1 = read_u8(area, e + 9), b2 = read_u8(area, e + 10);
        uint64_t label = static_cast<uint64_t>(b0) * 4096 + b1 * 16 + (b2 >> 4);
        uint32_t exp = (b2 >> 1) & 7;
        if (label != state.last_mpls_label || exp != state.last_mpls_exp) {
            state.last_mpls_label = label;
            state.last_mpls_exp = exp;
            printf(" [MPLS: Label %lu Exp %u]", static_cast<unsigned long>(label), exp);
        }
    }
    if (object_length >= 12) printf(" More labels");
}

void print_mpls_label6(const uint8_t* packet, int length) {
    std::span<const uint8_t> area(packet, sizeof state.ReplyPacket);
    int words = read_u8(area, 4);
    print_label_stack(area, length, 8 + (words ? 8 * words : 128));
}
