// Linked into every fuzz target with -Wl,--wrap: the tool's own calls that could reach
// the network land here instead. A fuzz target must never send a packet or a query,
// so the ones that would open a connection abort (a finding in the target, not the
// tool), and host names come from a small fixed table.
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

[[noreturn]] void network_use(const char* call) {
    fprintf(stderr, "fuzz target reached the network through %s\n", call);
    fflush(stderr);
    abort();
}

struct FixedHost {
    const char* name;
    uint8_t address[4];
};

// Enough names for the gateway option to take both of its roads (found and not found).
const FixedHost fixed_hosts[] = {
    {"localhost", {127, 0, 0, 1}},
    {"gw.example", {192, 0, 2, 1}},
};

}  // namespace

extern "C" {

int __wrap_socket(int, int, int) { network_use("socket"); }

int __wrap_connect(int, const sockaddr*, socklen_t) { network_use("connect"); }

int __wrap_res_send(const unsigned char*, int, unsigned char*, int) { network_use("res_send"); }

hostent* __wrap_gethostbyaddr(const void*, socklen_t, int) { network_use("gethostbyaddr"); }

// Looks name up in fixed_hosts only; like the real call, the entry lives until the next call.
hostent* __wrap_gethostbyname(const char* name) {
    static uint8_t address[4];
    static char* address_list[2] = {reinterpret_cast<char*>(address), nullptr};
    static char* no_aliases[1] = {nullptr};
    static char official[64];
    static hostent entry;
    for (const FixedHost& host : fixed_hosts) {
        if (strcmp(name, host.name) != 0) continue;
        memcpy(address, host.address, 4);
        snprintf(official, sizeof official, "%s", host.name);
        entry.h_name = official;
        entry.h_aliases = no_aliases;
        entry.h_addrtype = AF_INET;
        entry.h_length = 4;
        entry.h_addr_list = address_list;
        return &entry;
    }
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

}  // extern "C"
