// Prints the origin or owner text of addresses, one line each, for the lookup tests:
//   lookup_check [-T terminator] origin|owner ITEM...
// An ITEM is an IPv4 address to look up, NAME=VALUE to set an environment variable
// before the lookups that follow, or !NAME to unset one. Lines read "ADDR [TEXT]" for
// origins and "ADDR <TEXT>" for owners, so an empty text stays visible.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cli/run_records.h"
#include "hopinfo/origin.h"
#include "hopinfo/owner.h"

int main(int argc, char** argv) {
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");
    int arg = 1;
    if (arg + 1 < argc && strcmp(argv[arg], "-T") == 0) {
        snprintf(state.LineTerminator, sizeof state.LineTerminator, "%s", argv[arg + 1]);
        arg += 2;
    }
    if (arg >= argc || (strcmp(argv[arg], "origin") != 0 && strcmp(argv[arg], "owner") != 0)) {
        fprintf(stderr, "usage: lookup_check [-T terminator] origin|owner ITEM...\n");
        return 2;
    }
    const bool origin = strcmp(argv[arg++], "origin") == 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    for (; arg < argc; arg++) {
        const char* item = argv[arg];
        if (item[0] == '!') {
            unsetenv(item + 1);
            continue;
        }
        if (const char* eq = strchr(item, '=')) {
            setenv(std::string(item, eq).c_str(), eq + 1, 1);
            continue;
        }
        in_addr addr{};
        if (inet_pton(AF_INET, item, &addr) != 1) {
            fprintf(stderr, "lookup_check: not an address: %s\n", item);
            return 2;
        }
        if (origin) {
            const char* text = origin_text(addr.s_addr);
            printf("%s [%s]\n", item, text);
        } else {
            const char* text = owner_text(addr.s_addr);
            printf("%s <%s>\n", item, text);
        }
        fflush(stderr);
    }
    return 0;
}
