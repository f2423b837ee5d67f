// UTF-8 checks shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::json {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4),
// or 0 when none starts there. Well-formed means no overlong forms, no
// surrogates and nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Length of the ill-formed piece that starts at text[i] and is replaced by one
// U+FFFD: the longest prefix of a well-formed sequence found there, at least 1.
std::size_t utf8_invalid_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of one code point (up to U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// The bytes as text, every ill-formed piece replaced by U+FFFD, cut to its
// first `max_chars` characters (a replacement counts as one character).
std::string lossy_text_prefix(std::string_view bytes, std::size_t max_chars);

}  // namespace quorvel::json
