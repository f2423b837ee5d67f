/*
 * Checks and builds UTF-8 for byte strings that may be malformed. One scan measures how much of a
 * sequence is well formed, and both length queries are read from its result, so validation and
 * lossy decoding agree on where a sequence ends. Encoding a code point is separate and does not
 * use the scan.
 */
#include "domain/json/utf8.hpp"

namespace quorvel::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes of a sequence starting at text[i] are a well-formed prefix,
// and how long the whole sequence would be (0: the lead byte is never valid).
struct Prefix {
  std::size_t valid;
  std::size_t needed;
};

// Reads text[i] unchecked, so i must be below text.size().
Prefix scan(std::string_view text, std::size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {1, 1};
  std::size_t needed = 0;
  // Allowed range of the second byte; the others are plain continuations.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they are refused as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 3;
    // E0 below A0 would be overlong; ED above 9F would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 4;
    // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  std::size_t valid = 1;
  while (valid < needed && i + valid < text.size()) {
    auto b = static_cast<unsigned char>(text[i + valid]);
    bool ok = valid == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) break;
    ++valid;
  }
  return {valid, needed};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  Prefix p = scan(text, i);
  return p.needed != 0 && p.valid == p.needed ? p.needed : 0;
}

std::size_t utf8_invalid_length(std::string_view text, std::size_t i) {
  Prefix p = scan(text, i);
  // At least 1, so a caller stepping by this length always moves forward.
  return p.valid == 0 ? 1 : p.valid;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_text_prefix(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  out.reserve(bytes.size() < max_chars * 4 ? bytes.size() : max_chars * 4);
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < bytes.size() && chars < max_chars) {
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // A broken prefix is replaced as a unit: E2 82 41 yields one replacement for E2 82, then
      // "A".
      i += utf8_invalid_length(bytes, i);
    }
    ++chars;
  }
  return out;
}

// Does not check cp: the caller must keep out surrogates and values above 0x10FFFF. For example,
// 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quorvel::json
