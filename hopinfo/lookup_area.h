// Where a lookup writes its working texts and its failure messages: the fields of
// state for a lookup on the main thread, an area of its own for each lookup thread.
#pragma once

#include <stddef.h>

#include "cli/run_records.h"

// Failure messages one lookup may leave for standard error, kept whole up to this size.
inline constexpr size_t lookup_message_size = 512;

// The working texts of one thread's lookups; sizes as the fields of RunState.
struct LookupArea {
    char* hop_name_text;        // sizeof RunState::hop_name_text
    char* hop_whole_name;       // sizeof RunState::hop_whole_name
    char* origin_query_text;    // sizeof RunState::origin_query_text
    char* whois_reply;          // sizeof RunState::whois_reply
    char* origin_list;          // sizeof RunState::origin_list
    OriginNumbers* origin_numbers;
    char* owner_mailbox;        // sizeof RunState::owner_mailbox
    size_t* owner_mailbox_length;
    long* owner_label_end;
    char* owner_printed;        // sizeof RunState::owner_printed
    // Failure messages: written to standard error at once when null, else kept here
    // (lookup_message_size bytes) for the reporter to write beside the piece.
    char* messages;
    int whois_cancel_fd;  // readable once waiting whois exchanges are to end; -1: SIGINT ends them
    // A lookup thread: the host and service lookups take their reentrant forms, with
    // storage of the call's own. The main thread keeps the classic calls.
    bool reentrant;
};

// The area of the calling thread.
LookupArea& lookup_area();

// Makes area the calling thread's own (a lookup thread, once at its start).
void use_lookup_area(LookupArea* area);

// perror(prefix) into the calling thread's messages.
void lookup_perror(const char* prefix);

// fprintf(stderr, format, ...) into the calling thread's messages.
void lookup_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
