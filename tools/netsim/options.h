// netsim's command line: netsim --dev NAME --scenario FILE [--record FILE] [--mtu N] [--ready FILE]
//                                [--busy-poll] [--reply-record FILE]
#pragma once

#include <string>

namespace netsim {

struct Options {
    std::string dev;
    std::string scenario;
    std::string record;  // empty: no record
    std::string ready;   // empty: no ready file
    int mtu = 1500;
    bool busy_poll = false;    // spin on the device instead of sleeping in poll
    std::string reply_record;  // empty: no record of the replies written
};

// Parses argv; on a bad command line prints the usage to stderr and ends the process with status 2.
Options parse_options(int argc, char** argv);

}  // namespace netsim
