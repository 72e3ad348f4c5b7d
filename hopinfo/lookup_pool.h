// The lookups of a trace's responders (name, origin, owner) on a few threads of their
// own, so that probing never waits for them; each responder is looked up once a run.
#pragma once

#include <arpa/inet.h>
#include <signal.h>

#include "cli/address.h"
#include "cli/run_records.h"
#include "hopinfo/lookup_area.h"

// Lookup threads at most; more lookups wait in order for one of them. Enough for the
// names and origins of a usual 30-hop trace at once.
inline constexpr int lookup_thread_limit = 64;

// What the lookups of one responder found, each part valid once its flag is set.
struct LookupResult {
    bool name_done;
    bool reverse_name;                   // name came from a reverse lookup
    char name[sizeof RunState::hop_name_text];  // the shown name, as hop_name gives it
    char whole_name[sizeof RunState::hop_whole_name];  // the same before the cut to 49 characters
    bool origin_done;
    char origin[sizeof RunState::origin_list];  // the origin text, as origin_text gives it
    OriginNumbers origin_numbers;        // the numbers of the origins, as origin_text leaves them
    char origin_messages[lookup_message_size];  // what the origin lookup said on standard error
    bool owner_done;
    char owner[sizeof RunState::owner_printed];  // the owner text, as owner_text gives it
};

// One responder of the run.
struct LookupEntry {
    Address address;
    char address_text[INET6_ADDRSTRLEN];
    LookupResult result;
    // read and written with the lock held:
    bool origin_cancelled;  // its whois exchange is to end as interrupted
    int origin_cancel_fd;   // the cancel descriptor of the thread that runs it; -1 while none does
};

// Whether this run looks anything up: names unless -n, origins with -A, owners with -O.
bool lookups_wanted();

// The entry of address; its lookups start when it is new. Never waits for a lookup.
// The main thread only.
const LookupEntry* start_lookups(const Address& address);

// The lock over every entry's flags and over what the hook touches.
void lock_lookups();
void unlock_lookups();

// hook runs on a lookup thread, with the lock held, each time a lookup has finished.
void set_lookup_hook(void (*hook)());

// Waits, without the lock, until a lookup finishes or a signal not in mask arrives
// (mask is the signal mask during the wait, as for ppoll).
void await_lookup(const sigset_t* mask);

// With the lock held: ends the whois exchange of entry as an interrupt did before
// lookups had threads (its message, then the no-origin text), at once when it runs, at
// its start when it waits for a thread. False when its origin is already known.
bool cancel_origin(const LookupEntry* entry);
