// Readers of the words of a scenario line: numbers, times, addresses, reply kinds,
// hex bytes and the extension shorthand. Each throws ScenarioError with a message
// that names the offending value; the parser adds the file and line.
#pragma once

#include <stdint.h>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace netsim {

// A bad value on the line being parsed.
struct ScenarioError {
    std::string message;
};

// Throws ScenarioError with message.
[[noreturn]] void bad(std::string message);

// Splits text at every sep; empty pieces are kept.
std::vector<std::string_view> split(std::string_view text, char sep);

// Splits a line into words at blanks and tabs (a trailing CR counts as a blank).
std::vector<std::string_view> words(std::string_view line);

// Reads a decimal whole number (an optional + or - sign) from lo to hi; what names it in errors.
long parse_int(std::string_view text, long lo, long hi, std::string_view what);

// Reads milliseconds, fractions allowed, from 0 to one hour.
double parse_ms(std::string_view text, std::string_view what);

// Reads a dotted-decimal IPv4 address; returns it in host byte order.
uint32_t parse_address(std::string_view text);

// Reads an IPv6 address.
Address6 parse_address6(std::string_view text);

// Reads a reply kind word such as "te", "te:1", "unreachable:9" or "port-unreach".
ReplySpec parse_reply(std::string_view text);

// Builds an RFC 4884 extension structure with one RFC 4950 label stack object
// from "LABEL[/EXP[/TTL]]" entries joined by '+' (the last one bottom of stack).
Bytes mpls_extension(std::string_view text);

// Reads a non-empty even run of hex digits.
Bytes parse_hex_value(std::string_view text, std::string_view what);

// Reads whole IP options as hex and pads them with end-of-list to a multiple of 4, at most 40 bytes.
Bytes parse_ip_options(std::string_view text);

}  // namespace netsim
