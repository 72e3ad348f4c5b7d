// netsim's command line: netsim --dev NAME --scenario FILE [--record FILE] [--mtu N] [--ready FILE]
#pragma once

#include <string>

namespace netsim {

struct Options {
    std::string dev;
    std::string scenario;
    std::string record;  // empty: no record
    std::string ready;   // empty: no ready file
    int mtu = 1500;
};

// Parses argv; on a bad command line prints the usage to stderr and ends the process with status 2.
Options parse_options(int argc, char** argv);

}  // namespace netsim
