/*
 * Prints an ICMP error to standard error as a summary line, then its first returned bytes as hex
 * words; other events print nothing.
 */
#include "net/queue_dump.h"

#include <stdio.h>

#include "cli/run_records.h"

void dump_queue_answer(const QueueAnswer& answer) {
    if (answer.event != QueueEvent::icmp_error) return;
    char from[INET6_ADDRSTRLEN], about[INET6_ADDRSTRLEN];
    address_to_text(answer.responder, from, sizeof from);
    address_to_text(answer.original, about, sizeof about);
    fprintf(stderr, "\nerror queue: %d bytes from %s about %s port %u: %s type %d code %d info %u%s",
            answer.data_length, from, about, answer.original_port, state.ipv6 ? "icmp6" : "icmp", answer.type,
            answer.code, answer.info, state.LineTerminator);
    int shown = answer.data_length < 8 ? answer.data_length : 8;
    for (int n = 0; n < shown; n += 4) {
        unsigned long word = 0;
        // Packs the bytes in network order and fills a short last word with zeros instead of
        // reading past data_length: bytes 01 to 06 print as x01020304 and x05060000.
        for (int i = 0; i < 4; i++) word = word << 8 | (n + i < shown ? answer.data[n + i] : 0);
        fprintf(stderr, "%2d: x%8.8lx\n", n, word);
    }
}
