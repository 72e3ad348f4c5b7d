// The TUN device through which the simulated path meets the prober's stack:
// created, given its MTU and brought up here, gone when the process ends.
#pragma once

#include <span>
#include <stdint.h>
#include <string>

namespace netsim {

// Creates the TUN device name (IFF_TUN | IFF_NO_PI), sets its MTU and brings it up;
// returns its non-blocking fd. On failure writes a message to stderr and returns -1.
int open_tun(const std::string& name, int mtu);

// Hands one whole IPv4 datagram to the prober's stack; returns false when the device refused it.
bool send_to_stack(int tun_fd, std::span<const uint8_t> datagram);

}  // namespace netsim
