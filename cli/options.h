// The command line: option scanning and validation, the usage exit.
#pragma once

#include <stdint.h>

// The three values of the run that stay with start-up instead of the records.
struct StartupValues {
    int protocol = 17;       // probe protocol (-I)
    int tos = 0;             // type of service (-t)
    unsigned gateways = 0;   // loose-source-route gateways named with -g
};

// The refusal of -g over IPv6, whose routing header for it is deprecated (RFC 5095);
// a format whose "%s" takes the line terminator, status 1.
inline constexpr const char* ipv6_gateway_refusal = "hopscan: -g (loose source route) does not work over IPv6%s";

// Prints the usage text on standard output and ends with status 1.
[[noreturn]] void print_usage();

// Ends with "bad flags on that switch!" and status 666 when arg is null.
void require_argument(const char* arg);

// A number of the command line as atoi reads it (leading blanks, a sign, digits up
// to the first other character, 0 without any), but held at INT_MIN or INT_MAX when
// it lies beyond them, so that the range test of its option sees it.
int number_argument(const char* text);

// The low 16 bits of a number of the command line read as atoi reads it, however
// long it is: what -p stores (-1 gives 65535, 4294967297 gives 1).
uint16_t port_argument(const char* text);

// Scans the options of argv into settings, state and *values; ends the process
// on every refused option. Returns the count of elements left; *rest points at
// the first of them (the destination). Ends with the usage when none is left.
int parse_options(int argc, char** argv, StartupValues* values, char*** rest);
