// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, "=" padding), and
// the looser spellings that the JSON form of protocol buffers accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base64 {

// Padded encoding: 4 * ceil(n / 3) characters.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding. Refused (nullopt): a length that is not a multiple of 4
// (so missing padding), a character outside the alphabet (white space
// included), "=" anywhere but in the last one or two places of the text, and
// stray bits: a last symbol whose bits below the final byte are not zero
// ("AB==" for one byte 0x00). The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The same decoding in one pass, written over `out` (resized to the decoded
// length); false, with `out` unspecified, where decode refuses.
bool decode_into(std::string_view text, std::string& out);
// A bytes field as the JSON form of protocol buffers writes it (signature
// bundles, trusted roots): the standard or the URL-safe alphabet ("-" and
// "_" for "+" and "/"; one alphabet throughout), with its "=" padding or
// none at all, and line breaks (CR, LF) anywhere, which are dropped. Any
// other character, partial padding and stray bits are refused as decode
// refuses them. Written over `out`; false, with `out` unspecified, when
// refused.
bool decode_relaxed_into(std::string_view text, std::string& out);
// Whether decode accepts `text`, found without decoding it.
bool is_valid(std::string_view text);
// How many bytes a text of this length and padding decodes to.
std::size_t decoded_size(std::string_view text);
// The same decoding written over exactly decoded_size(text) bytes at `out`;
// false, with those bytes unspecified, where decode refuses.
bool decode_to(std::string_view text, char* out);

}  // namespace quorvel::base64
