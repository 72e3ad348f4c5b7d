// Prints the origin, owner or shown name of addresses, one line each, for the lookup tests:
//   lookup_check [-T terminator] [-j] [-n] origin|owner|name|soa|soa6 ITEM...
// An ITEM is an IPv4 or IPv6 address to look up (a zone name for soa and soa6), NAME=VALUE
// to set an environment variable before the lookups that follow, or !NAME to unset one.
// Lines read "ADDR [TEXT]" for origins, "ADDR <TEXT>" for owners and names, and
// "ZONE <RNAME TEXT>" or "ZONE none" for one SOA query (soa6: as an ip6.arpa query,
// whose authority section counts too), so an empty text or a trailing blank stays
// visible. -n sets numeric output for name.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cli/run_records.h"
#include "hopinfo/hop_address.h"
#include "hopinfo/origin.h"
#include "hopinfo/owner.h"
#include "report/json_text.h"

// With -j: a second line "json STRING" holds the text as the -j document writes it.
static bool json_lines = false;

static void print_json_line(const char* text) {
    if (!json_lines) return;
    JsonText json;
    json_string(&json, text);
    printf("json %s\n", json.data);
    json_release(&json);
}

int main(int argc, char** argv) {
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");
    int arg = 1;
    if (arg + 1 < argc && strcmp(argv[arg], "-T") == 0) {
        snprintf(state.LineTerminator, sizeof state.LineTerminator, "%s", argv[arg + 1]);
        arg += 2;
    }
    if (arg < argc && strcmp(argv[arg], "-j") == 0) {
        json_lines = true;
        arg++;
    }
    if (arg < argc && strcmp(argv[arg], "-n") == 0) {
        state.numeric = 1;
        arg++;
    }
    const char* mode = arg < argc ? argv[arg++] : "";
    if (strcmp(mode, "origin") != 0 && strcmp(mode, "owner") != 0 && strcmp(mode, "name") != 0 &&
        strcmp(mode, "soa") != 0 && strcmp(mode, "soa6") != 0) {
        fprintf(stderr, "usage: lookup_check [-T terminator] [-j] [-n] origin|owner|name|soa|soa6 ITEM...\n");
        return 2;
    }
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
        if (strcmp(mode, "soa") == 0 || strcmp(mode, "soa6") == 0) {
            const char* rname = strcmp(mode, "soa") == 0 ? query_soa(item) : query_soa6(item);
            if (rname)
                printf("%s <%s>\n", item, rname);
            else
                printf("%s none\n", item);
            continue;
        }
        in_addr addr{};
        in6_addr addr6{};
        if (inet_pton(AF_INET6, item, &addr6) == 1) {
            if (strcmp(mode, "origin") == 0) {
                const char* text = origin_text6(addr6);
                printf("%s [%s]\n", item, text);
                print_json_line(text);
            } else if (strcmp(mode, "owner") == 0) {
                const char* text = owner_text6(addr6);
                printf("%s <%s>\n", item, text);
                print_json_line(text);
            } else {
                printf("%s <%s>\n", item, hop_name6(addr6));
            }
            fflush(stderr);
            continue;
        }
        if (inet_pton(AF_INET, item, &addr) != 1) {
            fprintf(stderr, "lookup_check: not an address: %s\n", item);
            return 2;
        }
        if (strcmp(mode, "name") == 0) {
            printf("%s <%s>\n", item, hop_name(addr.s_addr));
        } else if (strcmp(mode, "origin") == 0) {
            const char* text = origin_text(addr.s_addr);
            printf("%s [%s]\n", item, text);
            print_json_line(text);
        } else {
            const char* text = owner_text(addr.s_addr);
            printf("%s <%s>\n", item, text);
            print_json_line(text);
        }
        fflush(stderr);
    }
    return 0;
}
