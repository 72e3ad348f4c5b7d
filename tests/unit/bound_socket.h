// A TCP socket bound to a chosen port, for the tests of which ports a run holds.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP socket bound to port, or -errno.
inline int tcp_bound(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return -errno;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
    int error = errno;
    close(s);
    return -error;
}
