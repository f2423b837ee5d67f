// Base16 text of byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::hex {

// Lowercase hex, two characters a byte.
std::string encode(std::string_view bytes);
std::string encode(std::span<const std::uint8_t> bytes);
// The same into `out`, which has room for two characters a byte.
void encode_into(std::span<const std::uint8_t> bytes, char* out);
// A digit's value in either case, -1 for any other character.
int digit_value(char c);
// Either case; false (with `out` unspecified) for an odd length or another character.
bool decode(std::string_view text, std::string& out);

}  // namespace quorvel::hex
