// The calling thread's lookup area, and failure messages written or kept.
#include "hopinfo/lookup_area.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

LookupArea main_area = {
    .hop_name_text = state.hop_name_text,
    .hop_whole_name = state.hop_whole_name,
    .origin_query_text = state.origin_query_text,
    .whois_reply = state.whois_reply,
    .origin_list = state.origin_list,
    .origin_numbers = &state.origin_numbers,
    .owner_mailbox = state.owner_mailbox,
    .owner_mailbox_length = &state.owner_mailbox_length,
    .owner_label_end = &state.owner_label_end,
    .owner_printed = state.owner_printed,
    .messages = nullptr,
    .whois_cancel_fd = -1,
    .reentrant = false,
};

thread_local LookupArea* own_area = nullptr;

// Appends text to the kept messages, cut where the room ends.
void keep(char* messages, const char* text) {
    const size_t used = strlen(messages);
    snprintf(messages + used, lookup_message_size - used, "%s", text);
}

}  // namespace

LookupArea& lookup_area() { return own_area ? *own_area : main_area; }

void use_lookup_area(LookupArea* area) { own_area = area; }

void lookup_perror(const char* prefix) {
    char* messages = lookup_area().messages;
    if (!messages) {
        perror(prefix);
        return;
    }
    const int error = errno;
    char text[lookup_message_size];
    char reason[256];
    // The GNU strerror_r: the text may be a constant rather than reason.
    snprintf(text, sizeof text, "%s: %s\n", prefix, strerror_r(error, reason, sizeof reason));
    keep(messages, text);
}

void lookup_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* messages = lookup_area().messages;
    if (!messages) {
        vfprintf(stderr, format, args);
    } else {
        char text[lookup_message_size];
        vsnprintf(text, sizeof text, format, args);
        keep(messages, text);
    }
    va_end(args);
}
