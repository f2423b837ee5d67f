// Base16 text of byte strings.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::hex {

// Lowercase hex, two characters a byte.
std::string encode(std::string_view bytes);
// Either case; false (with `out` unspecified) for an odd length or another character.
bool decode(std::string_view text, std::string& out);

}  // namespace quorvel::hex
