/*
 * Holds the one definition of the settings and state records that the program's sources share by
 * direct access, along with two constant texts: the usage format and the ICMP type names.
 */
#include "cli/run_records.h"

RunSettings settings;
// Has no initializers of its own: static storage zeroes it before main, so options start off and
// pointers null.
RunState state;

// The const pointer has external linkage only because the header declares it extern first. As a
// printf format, it needs any literal percent sign doubled.
const char* const usage_text =
    "%s: HopVane\n"
    "Usage: hopscan [-adnruvAMOPQU] [-w wait] [-S start_ttl] [-m max_ttl] [-p port#] [-q nqueries] "
    "[-g gateway] [-t tos] [-s src_addr] [-g router] [-I proto] host [data size]\n"
    "      -a: Abort after 10 consecutive hops without answer\n"
    "      -d: Socket level debugging (root only)\n"
    "      -g: Use this gateway as an intermediate hop (uses LSRR)\n"
    "      -S: Set start TTL (default 1)\n"
    "      -m: Set maximum TTL (default 30)\n"
    "      -n: Report IP addresses only (not hostnames)\n"
    "      -p: Use an alternate UDP port\n"
    "      -q: Set the number of queries at each TTL (default 3)\n"
    "      -r: Set Dont Route option\n"
    "      -s: Set your source address\n"
    "      -t: Set the IP TOS field (default 0)\n"
    "      -u: Use microsecond timestamps\n"
    "      -v: Verbose\n"
    "      -w: Set timeout for replies (default 5 sec)\n"
    "      -A: Report AS# at each hop (from GRR)\n"
    "      -I: use this IP protocol instead of UDP\n"
    "      -M: Do RFC1191 path MTU discovery\n"
    "      -O: Report owner at each hop (from DNS)\n"
    "      -P: Parallel probing\n"
    "      -Q: Report delay statistics at each hop (min/avg+-stddev/max) (ms)\n"
    "      -T: Terminator (line end terminator)\n"
    "      -U: Go to next hop on any success\n";

// Position is the ICMP type, so 11 gives "Time Exceeded"; fillers such as "ICMP 1" keep later
// names in place. A type byte can reach 255, so check it against 16 before indexing.
const char* const IcmpTypeNames[17] = {
    "Echo Reply",   "ICMP 1",          "ICMP 2",       "Dest Unreachable", "Source Quench", "Redirect",
    "ICMP 6",       "ICMP 7",          "Echo",         "ICMP 9",           "ICMP 10",       "Time Exceeded",
    "Param Problem", "Timestamp",      "Timestamp Reply", "Info Request",  "Info Reply",
};
