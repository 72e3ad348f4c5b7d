// Hop lines held while their responders' lookups run: the trace's events kept in
// order and handed to the chosen form once nothing before them waits for a lookup.
#pragma once

#include "hopinfo/lookup_pool.h"

// At the beginning of a trace that looks anything up: from now on the events pass
// through the held lines (report points at them), an ending SIGINT writes them first,
// and end_trace waits for the lookups they show.
void hold_lines_for_lookups();

// Whether hold_lines_for_lookups was called.
bool lines_held();

// The responder piece of entry (the address with the name unless -n, then the origin
// with -A, the owner with -O), written when its lookups have finished. The main thread only.
void report_looked_up(const LookupEntry* entry);

// A SIGINT came (interrupt_count is no longer before) while the lines wait for a whois
// exchange: that exchange ends as an interrupted one did when it ran on the main thread
// ("get_origin: read: Interrupted system call", the no-origin text), the count goes
// back to before, and true is returned: the interrupt is used up, the probe wait it
// broke off goes on. False, and nothing changed, otherwise.
bool lookups_take_interrupt(int before);
