/*
 * Walks argv once from left to right, filling an Options that starts from its defaults; a repeated
 * option overwrites the earlier value. Errors and --help all leave through usage, which never
 * returns, so parse_options returns only a complete result.
 */
#include "options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace netsim {

namespace {

[[noreturn]] void usage(const char* problem) {
    if (problem) fprintf(stderr, "netsim: %s\n", problem);
    fprintf(stderr,
            "usage: netsim --dev NAME --scenario FILE [--record FILE] [--mtu N] [--ready FILE]\n"
            "              [--busy-poll] [--reply-record FILE]\n");
    exit(2);
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0) usage(nullptr);
        if (strcmp(arg, "--busy-poll") == 0) {
            o.busy_poll = true;
            continue;
        }
        // Options without a value must be matched before this check, or a trailing --busy-poll
        // would be rejected here. A last word that gets this far may be known or not, hence the
        // two-way message.
        if (i + 1 >= argc) usage((std::string(arg) + " needs a value or is unknown").c_str());
        const char* value = argv[++i];
        if (strcmp(arg, "--dev") == 0) {
            o.dev = value;
        } else if (strcmp(arg, "--scenario") == 0) {
            o.scenario = value;
        } else if (strcmp(arg, "--record") == 0) {
            o.record = value;
        } else if (strcmp(arg, "--reply-record") == 0) {
            o.reply_record = value;
        } else if (strcmp(arg, "--ready") == 0) {
            o.ready = value;
        } else if (strcmp(arg, "--mtu") == 0) {
            char* end = nullptr;
            long mtu = strtol(value, &end, 10);
            // Text after the digits, as in "1500x", leaves end short of the terminator; an
            // overflowing number is clamped by strtol and fails the range test.
            if (*value == '\0' || *end != '\0' || mtu < 68 || mtu > 65535)
                usage("--mtu takes a number from 68 to 65535");
            o.mtu = static_cast<int>(mtu);
        } else {
            usage((std::string("unknown option ") + arg).c_str());
        }
    }
    if (o.dev.empty() || o.scenario.empty()) usage("--dev and --scenario are required");
    return o;
}

}  // namespace netsim
