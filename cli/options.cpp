#include "cli/options.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/fail.h"
#include "cli/run_records.h"

void print_usage() {
    printf(usage_text, hopscan_version);
    fflush(stdout);
    end_process(1);
}

void require_argument(const char* arg) {
    // 666 is intended: scripts see it as 154 (666 modulo 256).
    if (!arg) fail(666, "bad flags on that switch!%s", state.LineTerminator);
}

int number_argument(const char* text) {
    // atoi cuts a long to an int, so 4294967298 would count as 2 and pass every range test.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

uint16_t port_argument(const char* text) {
    // -p keeps the low 16 bits of the value, so the value must not be cut to an
    // int first: 4294967296 stores 0, and 4294967297 stores 1, as 65536 and 65537
    // do. The digits are read the way atoi reads them, modulo 65536 as they come,
    // which gives the low 16 bits of a number of any length.
    while (isspace(static_cast<unsigned char>(*text))) text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    uint32_t low = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); text++) low = (low * 10 + static_cast<uint32_t>(*text - '0')) & 0xffff;
    return static_cast<uint16_t>(negative ? 0x10000 - low : low);
}

static bool starts_with_digit(const char* text) { return isdigit(static_cast<unsigned char>(text[0])) != 0; }

// -g: appends one gateway to the route data of the source-route option.
static void add_gateway(const char* arg, StartupValues* values) {
    if (state.family_choice == 6) fail(1, ipv6_gateway_refusal, state.LineTerminator);
    if (values->gateways >= 3) fail(1, "No more than %d gateway%s", 3, state.LineTerminator);
    if (arg[0] == '\0') fail(1, "Hosts are not blank.%s", state.LineTerminator);
    in_addr_t addr;
    if (starts_with_digit(arg)) {
        addr = inet_addr(arg);
        if (addr == INADDR_NONE) fail(1, "Unknown host %s%s", arg, state.LineTerminator);
    } else {
        hostent* host = gethostbyname(arg);
        if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0])
            fail(1, "Unknown host %s%s", arg, state.LineTerminator);
        memcpy(&addr, host->h_addr_list[0], 4);
    }
    if (values->gateways == 0) {
        state.lsrr_option[0] = 131;  // loose source and record route (RFC 791)
        state.lsrr_option[2] = 4;    // pointer to the first route address
    }
    memcpy(state.lsrr_option + 3 + 4 * values->gateways, &addr, 4);
    values->gateways++;
}

static void set_start_ttl(int v) {
    // Unsigned on purpose: a negative value counts as a very large one.
    if (static_cast<uint32_t>(v) > settings.max_ttl)
        fail(1, "min ttl must be <= max_ttl(%u)%s", settings.max_ttl, state.LineTerminator);
    if (v < 1) fail(1, "min ttl must be at least 1%s", state.LineTerminator);
    settings.start_ttl = v;
}

static void set_max_ttl(int v) {
    if (static_cast<uint32_t>(v) < settings.start_ttl)
        fail(1, "max ttl must be >= min ttl(%u)%s", settings.start_ttl, state.LineTerminator);
    if (static_cast<uint32_t>(v) >= 512) fail(1, "max ttl must be <%d%s", 512, state.LineTerminator);
    if (v >= 256) fail(1, "in the real world, max ttl must be <%d%s", 256, state.LineTerminator);
    settings.max_ttl = v;
}

static void set_nprobes(int v) {
    if (state.spray_mode && (v < 1 || v >= spray_probe_limit))
        fail(1, "nprobes must be >0 and <%lu%s", static_cast<unsigned long>(spray_probe_limit), state.LineTerminator);
    if (v < 1) fail(1, "nprobes must be >0%s", state.LineTerminator);
    settings.nprobes = v;
}

static void set_protocol(const char* arg, StartupValues* values) {
    int protocol;
    if (starts_with_digit(arg)) {
        protocol = number_argument(arg);
    } else {
        protoent* entry = getprotobyname(arg);
        if (!entry) fail(1, "unknown protocol %s%s", arg, state.LineTerminator);
        protocol = entry->p_proto;
    }
    if (protocol > 254) fail(1, "protocol must be <=254%s", state.LineTerminator);
    values->protocol = protocol;
}

// -k: TCP SYN probes to port. Unlike -p the value is not cut to 16 bits, so
// 65536 is refused rather than taken as 0 and 65537 as 1.
static void set_syn_port(int port, StartupValues* values) {
    if (port < 1 || port > 65535) fail(1, "port must be >0 and <%d%s", 65536, state.LineTerminator);
    state.syn_port = port;
    values->protocol = IPPROTO_TCP;
}

static void set_spray_mode() {
    if (settings.nprobes >= static_cast<uint32_t>(spray_probe_limit)) {
        fprintf(stderr, "Warning - unable to use parallel mode with nprobes >=%lu%s",
                static_cast<unsigned long>(spray_probe_limit), state.LineTerminator);
        return;
    }
    state.spray_mode = 1;
}

// Applies the option letter that takes arg; arg has passed require_argument except for -T.
static void apply_valued_option(char letter, const char* arg, StartupValues* values) {
    switch (letter) {
    case 'g': add_gateway(arg, values); break;
    case 'S': set_start_ttl(number_argument(arg)); break;
    case 'm': set_max_ttl(number_argument(arg)); break;
    case 'p':
        settings.port = port_argument(arg);
        if (settings.port == 0) fail(1, "port must be >0%s", state.LineTerminator);
        break;
    case 'q':
        set_nprobes(number_argument(arg));
        state.nprobes_given = 1;
        break;
    case 's': state.src_addr = arg; break;
    case 't': {
        int tos = number_argument(arg);
        if (tos < 0 || tos > 255) fail(1, "tos must be 0 to 255%s", state.LineTerminator);
        values->tos = tos;
        break;
    }
    case 'w':
        settings.wait = static_cast<float>(atof(arg));
        // Compared in double precision: 0.01 stored as a float lies just below 0.01.
        // Written as "not above" so that nan, which compares false, is refused too.
        if (!(static_cast<double>(settings.wait) > 0.01)) fail(1, "wait must be >10 msec%s", state.LineTerminator);
        break;
    case 'I':
        set_protocol(arg, values);
        state.syn_port = 0;  // the later of -I and -k counts
        break;
    case 'k': set_syn_port(number_argument(arg), values); break;
    case 'T':
        snprintf(state.LineTerminator, sizeof state.LineTerminator, "%s", arg);
        break;
    case 'f': break;  // accepted and ignored
    }
}

// Applies an option letter without argument; false when the letter is no option.
static bool apply_flag(char letter) {
    switch (letter) {
    case 'a': state.abort_on_silence = 1; return true;
    case 'd': state.socket_options |= 1; return true;
    case 'j': state.json_output = 1; return true;
    case 'n': state.numeric++; return true;
    case 'r': state.socket_options |= 2; return true;
    case 'u': state.usec_times = 1; return true;
    case 'v': state.verbose++; return true;
    case 'A': state.as_lookup = 1; return true;
    case 'D': state.multipath = 1; return true;
    case 'F': state.flow_stable = 1; return true;
    case 'M': state.mtu_discovery++; return true;
    case 'O': state.owner_lookup = 1; return true;
    case 'P': set_spray_mode(); return true;
    case 'Q':
        state.packet_stats = 1;
        settings.print_each_time = 0;
        return true;
    case 'U': state.next_hop_on_success = 1; return true;
    case '4': state.family_choice = 4; return true;
    case '6': state.family_choice = 6; return true;
    case '$':
        settings.start_ttl = 64;
        settings.max_ttl = 64;
        settings.nprobes = 1;
        state.check_mode = 1;
        return true;
    }
    return false;
}

static bool takes_argument(char letter) { return strchr("gSmpqstwITfk", letter) != nullptr; }

int parse_options(int argc, char** argv, StartupValues* values, char*** rest) {
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        int next = i + 1;
        for (const char* c = argv[i] + 1; *c; c++) {
            if (takes_argument(*c)) {
                // The whole next element is the argument; letters after this one are ignored.
                const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
                if (*c == 'T') {
                    if (!arg) print_usage();
                } else {
                    require_argument(arg);
                }
                apply_valued_option(*c, arg, values);
                next = i + 2;
                break;
            }
            if (!apply_flag(*c)) print_usage();
        }
        i = next;
    }
    if (i >= argc) print_usage();
    *rest = argv + i;
    return argc - i;
}
