// Hexadecimal text for datagram bytes: the scenario's ext=/ip-opt= values, the
// captured .hex files, and the lines of the probe record.
#pragma once

#include <optional>
#include <span>
#include <stdint.h>
#include <string>
#include <string_view>
#include <vector>

namespace netsim {

// Decodes pairs of hex digits (either case); returns nullopt for an odd count or a non-hex character.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

// Encodes bytes as lowercase hex, two digits per byte, no separators.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace netsim
