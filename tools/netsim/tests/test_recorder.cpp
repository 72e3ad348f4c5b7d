// Tests of the probe record line and the hex text it is made of.
#include <gtest/gtest.h>

#include "hex.h"
#include "recorder.h"

TEST(Recorder, LineIsMicrosecondsBlankLowercaseHex) {
    std::vector<uint8_t> bytes = {0x45, 0x00, 0xab, 0xcd};
    EXPECT_EQ(netsim::record_line(1234567999, bytes), "1234567 4500abcd\n");
}

TEST(Hex, RoundTripAndRejects) {
    EXPECT_EQ(netsim::to_hex(*netsim::parse_hex("00FFa5")), "00ffa5");
    EXPECT_FALSE(netsim::parse_hex("abc"));
    EXPECT_FALSE(netsim::parse_hex("zz"));
}
