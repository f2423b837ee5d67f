// Text helpers shared by messages and reprs.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text as a double-quoted literal with backslash escapes for quotes,
// backslashes and control characters (\t \r \n \0, \u{..} for the rest).
std::string quote(std::string_view text);
// The same, but each byte that is not part of well-formed UTF-8 is written
// as \x and two hex digits (\xff), so any bytes (a file name) quote to text.
std::string quote_bytes(std::string_view bytes);

// The first character of a non-empty text as a single-quoted literal: a
// single quote, a backslash and control characters escaped as quote() does,
// a double quote left bare.
std::string quote_first_char(std::string_view text);

// Decodes one UTF-8 sequence at text[i] and advances i past it; an invalid
// byte decodes as itself (U+0080..U+00FF), one at a time.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Removes leading and trailing Unicode White_Space; inner whitespace stays.
std::string_view trim_whitespace(std::string_view text);

// Removes trailing Unicode White_Space only; leading whitespace stays. Used
// to tell whether a text is empty once trailing whitespace is removed (where
// it agrees with trim_whitespace).
std::string_view trim_end_whitespace(std::string_view text);

// ASCII case folding: only A-Z and a-z change; every other byte (UTF-8
// included) stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view text);

// Whether two texts are equal ignoring ASCII case (HTTP header names, schemes).
bool ascii_iequals(std::string_view a, std::string_view b);

// Shortest decimal text that reads back as the same double ("0.5", "-1", "NaN", "inf").
std::string shortest_float(double value);

}  // namespace quorvel
