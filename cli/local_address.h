// What the kernel itself says of this host's addresses and routes (rtnetlink), for the
// source-address check of a caller who is not root: glibc's getifaddrs reports an
// address configured without a broadcast address as its own broadcast address.
#pragma once

#include <stdint.h>

// One address of an interface of this host.
struct LocalAddress {
    int ifindex;     // the interface that holds it
    uint32_t flags;  // IFA_F_* (tentative, dadfailed, ...)
};

// Whether an interface of this host holds address (4 bytes for AF_INET, 16 for
// AF_INET6) as its own local address; *found is then filled in. False also when the
// kernel cannot be asked.
bool find_local_address(int family, const uint8_t* address, LocalAddress* found);

// The interface of the kernel's route toward destination (4 or 16 bytes), scope_id
// being the destination's interface when it needs one; 0 when no route leads there
// or the kernel cannot be asked.
int route_interface(int family, const uint8_t* destination, uint32_t scope_id);
