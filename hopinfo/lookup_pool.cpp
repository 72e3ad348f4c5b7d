// Lookup threads, started one by one as lookups come and none is idle, up to
// lookup_thread_limit; the entries of the run's responders; the lookups waiting for a thread.
//
// What the threads call and why that is safe beside each other (glibc): gethostbyaddr_r,
// gethostbyname_r, gethostbyname2_r and getservbyname_r keep everything in the caller's
// storage; res_mkquery and res_send work on _res, which glibc keeps per thread
// (resolv.h: _res is *__res_state(), the thread's own state, set up from resolv.conf at
// its first use), so owner.cpp's pfcode change touches only its own thread; getenv is
// safe since nothing sets the environment during a trace. Every other text a lookup
// writes is in the thread's LookupArea, and its messages are kept, not printed.
#include "hopinfo/lookup_pool.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "cli/fail.h"
#include "hopinfo/hop_address.h"
#include "hopinfo/origin.h"
#include "hopinfo/owner.h"
#include "report/output_check.h"

namespace {

enum class Kind { name, origin, owner };

struct Job {
    LookupEntry* entry;
    Kind kind;
    Job* next;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t job_ready = PTHREAD_COND_INITIALIZER;
LookupEntry** entries = nullptr;  // every entry of the run; an entry never moves
size_t entry_count = 0, entry_room = 0;
Job* first_job = nullptr;
Job* last_job = nullptr;
int threads = 0, idle = 0;
bool threads_failed = false;  // no thread could be started: lookups run on the caller
int wake_fd = -1;             // an eventfd: readable after a lookup finished
void (*finished_hook)() = nullptr;

// Makes the eventfd fd readable, or (clear_fd) no longer readable.
void signal_fd(int fd) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void clear_fd(int fd) {
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
}

// Runs job with the calling thread's area and files its result.
void run_job(const Job& job) {
    LookupResult& r = job.entry->result;
    const Address& a = job.entry->address;
    const in_addr four = address_to_sockaddr_in(a).sin_addr;
    const in6_addr six = address_to_in6(a);
    const bool v6 = a.family == AF_INET6;
    LookupArea& area = lookup_area();
    switch (job.kind) {
    case Kind::name: {
        bool reverse_name = false;
        const char* name = v6 ? hop_name6(six, &reverse_name) : hop_name(four.s_addr, &reverse_name);
        snprintf(r.name, sizeof r.name, "%s", name);
        snprintf(r.whole_name, sizeof r.whole_name, "%s", area.hop_whole_name);
        r.reverse_name = reverse_name;
        break;
    }
    case Kind::origin: {
        char* saved = area.messages;
        if (saved) area.messages = r.origin_messages;
        r.origin_messages[0] = '\0';
        const char* text = v6 ? origin_text6(six) : origin_text(four.s_addr);
        snprintf(r.origin, sizeof r.origin, "%s", text);
        r.origin_numbers = *area.origin_numbers;
        area.messages = saved;
        break;
    }
    case Kind::owner:
        snprintf(r.owner, sizeof r.owner, "%s", v6 ? owner_text6(six) : owner_text(four.s_addr));
        break;
    }
}

// With the lock held: marks job's part done and tells whoever waits.
void file_result(const Job& job) {
    LookupResult& r = job.entry->result;
    if (job.kind == Kind::name) r.name_done = true;
    if (job.kind == Kind::origin) r.origin_done = true;
    if (job.kind == Kind::owner) r.owner_done = true;
    if (job.kind == Kind::origin) job.entry->origin_cancel_fd = -1;
    if (finished_hook) finished_hook();
    if (wake_fd >= 0) signal_fd(wake_fd);
}

// The working texts of one lookup thread.
struct ThreadTexts {
    char hop_name_text[sizeof RunState::hop_name_text];
    char hop_whole_name[sizeof RunState::hop_whole_name];
    char origin_query_text[sizeof RunState::origin_query_text];
    char whois_reply[sizeof RunState::whois_reply];
    char origin_list[sizeof RunState::origin_list];
    OriginNumbers origin_numbers;
    char owner_mailbox[sizeof RunState::owner_mailbox];
    size_t owner_mailbox_length;
    long owner_label_end;
    char owner_printed[sizeof RunState::owner_printed];
    char messages[lookup_message_size];
};

void* lookup_thread(void* argument) {
    const int own_cancel_fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    ThreadTexts* texts = static_cast<ThreadTexts*>(calloc(1, sizeof(ThreadTexts)));
    if (!texts) abort();  // a few kilobytes at thread start; nothing sensible is left to do
    LookupArea area = {
        .hop_name_text = texts->hop_name_text,
        .hop_whole_name = texts->hop_whole_name,
        .origin_query_text = texts->origin_query_text,
        .whois_reply = texts->whois_reply,
        .origin_list = texts->origin_list,
        .origin_numbers = &texts->origin_numbers,
        .owner_mailbox = texts->owner_mailbox,
        .owner_mailbox_length = &texts->owner_mailbox_length,
        .owner_label_end = &texts->owner_label_end,
        .owner_printed = texts->owner_printed,
        .messages = texts->messages,
        .whois_cancel_fd = own_cancel_fd,
        .reentrant = true,
    };
    use_lookup_area(&area);
    // The text lines a lookup frees are written here: a write error is the main
    // thread's to report, since only it may end the run.
    keep_output_errors_for_main();
    pthread_mutex_lock(&lock);
    for (;;) {
        while (!first_job) {
            idle++;
            pthread_cond_wait(&job_ready, &lock);
            idle--;
        }
        Job* job = first_job;
        first_job = job->next;
        if (!first_job) last_job = nullptr;
        if (job->kind == Kind::origin) {
            clear_fd(own_cancel_fd);
            job->entry->origin_cancel_fd = own_cancel_fd;
            if (job->entry->origin_cancelled) signal_fd(own_cancel_fd);
        }
        pthread_mutex_unlock(&lock);
        texts->messages[0] = '\0';
        run_job(*job);
        pthread_mutex_lock(&lock);
        file_result(*job);
        free(job);
    }
    return nullptr;
}

// With the lock held: one thread more, with every signal blocked so that signals reach
// the main thread alone, which acts on them, and with a cancel descriptor of its own.
// SIGPIPE stays open: it is raised in the thread whose write meets a standard output
// without reader (the text lines a lookup frees), and must end the process there by its
// default action, as it does for the main thread's writes. False when none could be started.
bool start_thread() {
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) return false;
    const int cancel_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancel_fd < 0) return false;
    sigset_t all, saved;
    sigfillset(&all);
    sigdelset(&all, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started =
        pthread_create(&thread, &attributes, lookup_thread, reinterpret_cast<void*>(intptr_t{cancel_fd})) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (started)
        threads++;
    else
        close(cancel_fd);
    return started;
}

// With the lock held: queues a lookup of entry, or runs it here when no thread runs.
void submit(LookupEntry* entry, Kind kind) {
    Job* job = static_cast<Job*>(malloc(sizeof(Job)));
    if (!threads_failed && job) {
        *job = Job{entry, kind, nullptr};
        if (last_job)
            last_job->next = job;
        else
            first_job = job;
        last_job = job;
        if (idle == 0 && threads < lookup_thread_limit && !start_thread() && threads == 0) threads_failed = true;
        if (!threads_failed) {
            pthread_cond_signal(&job_ready);
            return;
        }
        first_job = last_job = nullptr;
    }
    // No thread at all: the lookup runs now, as before lookups had threads.
    const Job here{entry, kind, nullptr};
    free(job);
    pthread_mutex_unlock(&lock);
    run_job(here);
    pthread_mutex_lock(&lock);
    file_result(here);
}

}  // namespace

bool lookups_wanted() { return !state.numeric || state.as_lookup || state.owner_lookup; }

const LookupEntry* start_lookups(const Address& address) {
    // The local domain is read once, here, before any thread reads it.
    settle_local_domain();
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < entry_count; i++) {
        if (entries[i]->address.family == address.family && address_equal(entries[i]->address, address)) {
            pthread_mutex_unlock(&lock);
            return entries[i];
        }
    }
    LookupEntry* entry = static_cast<LookupEntry*>(calloc(1, sizeof(LookupEntry)));
    if (entry_count == entry_room) {
        size_t room = entry_room ? 2 * entry_room : 64;
        LookupEntry** grown = static_cast<LookupEntry**>(realloc(entries, room * sizeof *entries));
        if (grown) {
            entries = grown;
            entry_room = room;
        }
    }
    if (!entry || entry_count == entry_room) {
        pthread_mutex_unlock(&lock);
        errno = ENOMEM;
        fail_errno("hopscan: malloc", 1);
    }
    entries[entry_count++] = entry;
    entry->address = address;
    entry->origin_cancel_fd = -1;
    address_to_text(address, entry->address_text, sizeof entry->address_text);
    if (!state.numeric) submit(entry, Kind::name);
    if (state.as_lookup) submit(entry, Kind::origin);
    if (state.owner_lookup) submit(entry, Kind::owner);
    pthread_mutex_unlock(&lock);
    return entry;
}

void lock_lookups() { pthread_mutex_lock(&lock); }

void unlock_lookups() { pthread_mutex_unlock(&lock); }

void set_lookup_hook(void (*hook)()) { finished_hook = hook; }

void await_lookup(const sigset_t* mask) {
    if (wake_fd < 0) {
        // Nothing runs on a thread: every lookup has finished already.
        return;
    }
    pollfd p{wake_fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, mask) > 0) clear_fd(wake_fd);
}

bool cancel_origin(const LookupEntry* entry) {
    if (entry->result.origin_done) return false;
    // The pool owns every entry; callers hold them read-only.
    LookupEntry* own = const_cast<LookupEntry*>(entry);
    own->origin_cancelled = true;
    if (own->origin_cancel_fd >= 0) signal_fd(own->origin_cancel_fd);
    return true;
}
