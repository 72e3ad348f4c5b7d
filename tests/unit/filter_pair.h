// A socket filter run by this kernel without any network: the program goes on the
// receiving end of an AF_UNIX datagram pair, and a datagram sent through shows
// whether the kernel lets it by.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// Whether bytes come through once attach(descriptor) has put its filter on the
// receiving socket; attach returns whether the kernel took the filter.
template <class Attach>
bool passes_filter(Attach attach, const std::vector<uint8_t>& bytes) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    EXPECT_TRUE(attach(pair[1]));
    EXPECT_EQ(send(pair[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    uint8_t got[600];
    ssize_t n = recv(pair[1], got, sizeof got, MSG_DONTWAIT);
    close(pair[0]);
    close(pair[1]);
    return n == static_cast<ssize_t>(bytes.size());
}
