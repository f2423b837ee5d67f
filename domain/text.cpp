#include "domain/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "domain/json/utf8.hpp"

namespace quorvel {

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i.
// Invalid bytes decode as themselves (U+0080..U+00FF) one at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : -1;
  if (extra <= 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return b0;
  }
  char32_t cp = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Splits scientific text "d[.ddd]e[+-]NN" into its digits (trailing zeros
// dropped) and its exponent.
void split_scientific(const char* first, const char* last, std::string& digits, int& exponent) {
  digits.clear();
  const char* p = first;
  for (; p != last && *p != 'e'; ++p)
    if (*p != '.') digits.push_back(*p);
  exponent = 0;
  if (p != last) {
    // The buffer has no terminator: parse the exponent within [p + 1, last).
    const char* q = p + 1;
    if (q != last && *q == '+') ++q;
    std::from_chars(q, last, exponent);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// When the exact value lies exactly halfway between two shortest candidates,
// to_chars takes the one with the even last digit; Rust's shortest form takes
// the one further from zero (when that one also reads back as the value).
// `digits`/`exponent` are to_chars' shortest form of `magnitude` (>= 0).
void break_tie_upward(double magnitude, std::string& digits, int& exponent) {
  if (magnitude == 0.0) return;
  // A double's exact decimal expansion has at most 767 significant digits.
  char exact_buf[800];
  auto res = std::to_chars(exact_buf, exact_buf + sizeof exact_buf, magnitude, std::chars_format::scientific, 770);
  if (res.ec != std::errc{}) return;
  std::string exact;
  int exact_exponent = 0;
  split_scientific(exact_buf, res.ptr, exact, exact_exponent);
  const std::size_t n = digits.size();
  if (exact_exponent != exponent || exact.size() != n + 1 || exact.back() != '5' || exact.compare(0, n, digits) != 0)
    return;  // not a tie that was broken downward
  std::string up = digits;
  int up_exponent = exponent;
  std::size_t i = n;
  while (i > 0 && up[i - 1] == '9') up[--i] = '0';
  if (i == 0) {
    up.insert(up.begin(), '1');
    ++up_exponent;
  } else {
    ++up[i - 1];
  }
  while (up.size() > 1 && up.back() == '0') up.pop_back();
  std::string text(1, up[0]);
  if (up.size() > 1) {
    text += '.';
    text.append(up, 1);
  }
  text += 'e';
  text += std::to_string(up_exponent);
  double back = 0.0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  if (parsed.ec != std::errc{} || back != magnitude) return;
  digits = std::move(up);
  exponent = up_exponent;
}

// quote(), or with `escape_bytes` also each byte outside well-formed UTF-8 as
// \x and two hex digits.
std::string quoted(std::string_view text, bool escape_bytes) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    if (escape_bytes && json::utf8_sequence_length(text, i) == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote(std::string_view text) { return quoted(text, false); }

std::string quote_bytes(std::string_view bytes) { return quoted(bytes, true); }

std::string quote_first_char(std::string_view text) {
  std::size_t end = 0;
  char32_t c = next_code_point(text, end);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string inner = quote(text.substr(0, end));
  return "'" + inner.substr(1, inner.size() - 2) + "'";
}

std::string_view trim_whitespace(std::string_view text) {
  // Leading.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_white_space(next_code_point(text, i))) {
      i = at;
      break;
    }
  }
  text.remove_prefix(i);
  // Trailing: walk forward, remembering where the last non-space ended.
  std::size_t end = 0;
  i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (!is_white_space(c)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_end_whitespace(std::string_view text) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (!is_white_space(c)) end = i;
  }
  return text.substr(0, end);
}

std::string shortest_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]NN": rewrite it in plain positional notation.
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  break_tie_upward(std::fabs(value), digits, exponent);
  // value = 0.digits * 10^(exponent+1)
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "0" && negative) return "-0";
  return negative ? "-" + out : out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace quorvel
