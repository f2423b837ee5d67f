/*
 * Reads JSON directly from a byte range, with the caller asking for one key, element or value at a
 * time. Methods move a shared cursor forward, and the first failure is stored with its byte offset
 * and turned into line and column text only on request. Results are either a bool or 1, 0 and -1,
 * and a caller must stop once one reports failure. Strings come back as views, into the input or
 * into one shared scratch buffer, so a view must be used or copied before the next string is
 * parsed. Unwanted values go through separate skipping code that checks less.
 */
#include "domain/json/reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "domain/json/utf8.hpp"
#include "domain/text.hpp"

namespace quorvel::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first quote, backslash or control character from `at` on, `end` when
// there is none: where a string's plain run stops. `past_ascii` is set when
// a byte past ASCII came before it.
const char* end_of_plain_run(const char* at, const char* end, bool& past_ascii) {
#if defined(__SSE2__)
  // Sixteen bytes at a time up to one that may stop the run (a byte past
  // ASCII is below a space too, signed).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The comparison below is signed, so it catches control characters and also bytes from 0x80 up:
  // 0xC3 reads as -61, which is less than 32.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stops);
    if (mask == 0) {
      at += 16;
      continue;
    }
    // The lowest set bit is the first stopping byte. For a block starting `abc"`, bit 3 is the
    // lowest, so the pointer moves by 3 and lands on the quote.
    at += __builtin_ctz(static_cast<unsigned>(mask));
    // A byte below 0x80 is a real stop. One past ASCII is merely noted and stepped over, and the
    // next block starts right behind it, which the unaligned load permits.
    if (static_cast<unsigned char>(*at) < 0x80) return at;
    past_ascii = true;
    ++at;
  }
#endif
  // Finishes the last bytes, fewer than sixteen, or scans the whole run where SSE2 is not
  // available.
  for (; at < end; ++at) {
    auto b = static_cast<unsigned char>(*at);
    if (b == '"' || b == '\\' || b < 0x20) return at;
    if (b >= 0x80) past_ascii = true;
  }
  return end;
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Gives -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// A float in the deserializer's display: shortest digits, positional, and
// always with a decimal point ("2048.5", "1000.0", "-0.0").
std::string float_display(double value) {
  std::string text = shortest_float(value);
  // Infinity and NaN have no digits to extend, so they get no ".0".
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

namespace detail {

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t count, std::string_view name, std::size_t members) {
  std::string text = "invalid length " + std::to_string(count) + ", expected struct ";
  text += name;
  text += " with " + std::to_string(members) + (members == 1 ? " element" : " elements");
  return text;
}

}  // namespace detail

// ---- Failure ----------------------------------------------------------------

bool Reader::fail_at(std::size_t at, std::string text) {
  // The first failure is kept and later ones are dropped, so an outer method cannot hide the
  // original cause. The false result lets callers fail and return in one expression.
  if (!failed_) {
    failed_ = true;
    error_at_ = at;
    error_text_ = std::move(text);
  }
  return false;
}

// Reports the position after the bytes already consumed, so callers step past the offending byte
// first when it should be counted.
bool Reader::fail_here(Syntax code) { return fail_at(index(), std::string(syntax_text(code))); }

// For a byte that was looked at but not consumed: the position counts it, hence the plus one. In
// `[1 2]` the unexpected 2 has index 3 and is reported at column 4. At the end of input there is
// no such byte, and the position stays at the input's size.
bool Reader::fail_peek(Syntax code) {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  return fail_at(std::min(size, index() + 1), std::string(syntax_text(code)));
}

bool Reader::fail_here(std::string text) { return fail_at(index(), std::move(text)); }

std::string Reader::error_text() const {
  // Line: 1 + the line feeds before the failure's line; column: the bytes of
  // that line up to the failure.
  std::string_view before(begin_, error_at_);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  std::size_t column = error_at_ - line_start;
  std::string out = error_text_;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

Error Reader::error() const { return Error(ErrorKind::Platform, error_text()); }

// Reads the offending scalar to its end so that the message can show its value. If that scalar is
// itself malformed, its syntax error is reported instead. Arrays and objects are just named and
// their contents are not read.
bool Reader::invalid_type(std::string_view expected) {
  std::string unexpected;
  int c = peek_token();
  // Kept from before a minus sign is consumed, because parse_number needs the start of the whole
  // number text.
  const char* token = cur_;
  switch (c) {
    case 'n':
      advance();
      if (!literal("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      advance();
      if (!literal("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      advance();
      if (!literal("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      advance();
      std::string_view text;
      if (!parse_str(text)) return false;
      unexpected = "string " + quote(text);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      // Whatever is not a number at this point cannot start a JSON value, so it is a syntax error
      // and not a type mismatch.
      if (c != '-' && !(c >= 0 && is_digit(static_cast<char>(c)))) return fail_peek(Syntax::ExpectedSomeValue);
      bool positive = c != '-';
      if (!positive) advance();
      Number n;
      if (!parse_number(token, positive, n)) return false;
      if (n.kind == Number::U64) {
        unexpected = "integer `" + std::to_string(n.u) + "`";
      } else if (n.kind == Number::I64) {
        unexpected = "integer `" + std::to_string(n.i) + "`";
      } else {
        unexpected = "floating point `" + float_display(n.f) + "`";
      }
      break;
    }
  }
  std::string text = "invalid type: ";
  text += unexpected;
  text += ", expected ";
  text += expected;
  return fail_here(std::move(text));
}

// ---- Tokens -----------------------------------------------------------------

int Reader::peek_token() {
  while (cur_ < end_ && is_blank(*cur_)) ++cur_;
  // The unsigned conversion keeps bytes past ASCII positive, so the byte 0xFF cannot be mistaken
  // for -1, the end of input.
  return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
}

// The caller has consumed the first letter. The mismatching byte is consumed before the failure,
// so `nulx` is reported at column 4, while `nul` is an early end of input.
bool Reader::literal(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return fail_here(Syntax::EofWhileParsingValue);
    if (*cur_++ != expected) return fail_here(Syntax::ExpectedSomeIdent);
  }
  return true;
}

bool Reader::enter() {
  // The depth budget is spent before the bracket is consumed. Reaching zero is already a refusal,
  // so a budget of n permits n - 1 open containers at once. A matching leave() is needed on close.
  if (--remaining_depth_ == 0) return fail_peek(Syntax::RecursionLimitExceeded);
  advance();
  return true;
}

bool Reader::end() {
  // Blanks may follow the document, and anything else is refused. Call it after the top-level
  // value has been read.
  if (peek_token() >= 0) return fail_peek(Syntax::TrailingCharacters);
  return true;
}

// ---- Containers -------------------------------------------------------------

int Reader::next_key(bool& first, std::string_view& key) {
  int c = peek_token();
  // Returns 1 with a key, 0 at the closing brace and -1 on failure. The brace is left unread for
  // the caller to consume.
  if (c == '}') return 0;
  if (c == ',' && !first) {
    advance();
    c = peek_token();
  } else if (c >= 0) {
    // After the first member a comma is required. The comma operator records the failure and then
    // yields -1.
    if (!first) return fail_peek(Syntax::ExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return fail_peek(Syntax::EofWhileParsingObject), -1;
  }
  if (c == '"') {
    advance();
    // The key may live in the scratch buffer, so it must be matched or copied before the member's
    // value is read.
    return parse_str(key) ? 1 : -1;
  }
  // Reached only after a comma, since a brace in the other position has already returned 0.
  if (c == '}') return fail_peek(Syntax::TrailingComma), -1;
  if (c < 0) return fail_peek(Syntax::EofWhileParsingValue), -1;
  return fail_peek(Syntax::KeyMustBeAString), -1;
}

bool Reader::object_colon() {
  int c = peek_token();
  if (c == ':') {
    advance();
    return true;
  }
  return fail_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
}

int Reader::next_element(bool& first) {
  int c = peek_token();
  // As with keys, the closing bracket stays unread, and 1 means that an element is due at the
  // cursor. That element is not examined here: for `[,` the result is 1, and the value reader then
  // refuses the comma.
  if (c == ']') return 0;
  if (c == ',' && !first) {
    advance();
    c = peek_token();
  } else if (c >= 0) {
    if (!first) return fail_peek(Syntax::ExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return fail_peek(Syntax::EofWhileParsingList), -1;
  }
  if (c == ']') return fail_peek(Syntax::TrailingComma), -1;
  if (c < 0) return fail_peek(Syntax::EofWhileParsingValue), -1;
  return 1;
}

// Closes an array whose expected members have been read. A comma before the bracket is a trailing
// comma, while a comma before anything else means surplus elements.
bool Reader::end_array_form() {
  int c = peek_token();
  if (c == ']') {
    advance();
    return true;
  }
  if (c == ',') {
    advance();
    return fail_peek(peek_token() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
  }
  return fail_peek(c < 0 ? Syntax::EofWhileParsingList : Syntax::TrailingCharacters);
}

// ---- Strings ----------------------------------------------------------------

// After the opening quote. The text stays a view of the input unless it holds
// escapes, in which case it is assembled in the scratch buffer.
bool Reader::parse_str(std::string_view& out) {
  // `start` marks the plain run not yet copied. For `ab\ncd` with an escaped n, "ab" goes to the
  // scratch buffer, the escape adds a line feed, `start` moves to "cd", and the closing quote
  // appends that last run.
  const char* start = cur_;
  bool copied = false;
  // Only a string with a byte past ASCII, or an escape, can be invalid
  // UTF-8; any other is not checked again once scanned.
  bool past_ascii = false;
  // Overwrites the storage behind an earlier escaped string, even when the new one turns out to
  // need no copy.
  scratch_.clear();
  for (;;) {
    cur_ = end_of_plain_run(cur_, end_, past_ascii);
    if (cur_ == end_) return fail_here(Syntax::EofWhileParsingString);
    char c = *cur_;
    if (c == '"') {
      std::string_view text;
      if (copied) {
        scratch_.append(start, cur_);
        text = scratch_;
      } else {
        text = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      }
      ++cur_;
      // Checked over the complete text, after the closing quote has been consumed, so the position
      // reported is the end of the string and not the bad byte.
      if ((past_ascii || copied) && !is_valid_utf8(text)) return fail_here(Syntax::InvalidUnicodeCodePoint);
      out = text;
      return true;
    }
    if (c == '\\') {
      scratch_.append(start, cur_);
      copied = true;
      ++cur_;
      if (!parse_escape()) return false;
      start = cur_;
      continue;
    }
    // Consumes the control character so that the reported position includes it.
    ++cur_;
    return fail_here(Syntax::ControlCharacterWhileParsingString);
  }
}

bool Reader::parse_escape() {
  // The backslash has been consumed already; input that ends right after it is an unfinished
  // string.
  if (cur_ == end_) return fail_here(Syntax::EofWhileParsingString);
  char c = *cur_++;
  switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': return parse_unicode_escape();
    default: return fail_here(Syntax::InvalidEscape);
  }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail_here(Syntax::EofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  // Goes through the full four characters even after a bad one, so the failure position is the
  // same wherever the bad digit stands.
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(cur_[k]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  cur_ += 4;
  if (!ok) return fail_here(Syntax::InvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// After "\u". A surrogate must come as a leading one followed at once by an
// escaped trailing one.
bool Reader::parse_unicode_escape() {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  // A trailing surrogate cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(Syntax::LoneLeadingSurrogateInHexEscape);
  // Outside the surrogate range, one escape is a complete character.
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (cur_ == end_) return fail_here(Syntax::EofWhileParsingString);
    if (*cur_++ != expected) return fail_here(Syntax::UnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(Syntax::LoneLeadingSurrogateInHexEscape);
  // Each half supplies ten bits. For D83D followed by DE00: 0x3D shifted left by ten is 0xF400,
  // combined with 0x200 it is 0xF600, and adding 0x10000 gives U+1F600.
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  append_utf8(scratch_, cp);
  return true;
}

// ---- Numbers ----------------------------------------------------------------

// After the sign (when negative). `token` is where the number's text began,
// its sign included. Integers stay exact while they fit 64 bits; anything
// with a fraction, an exponent or more digits is a 64-bit float.
bool Reader::parse_number(const char* token, bool positive, Number& out) {
  if (cur_ == end_) return fail_here(Syntax::EofWhileParsingValue);
  char c = *cur_++;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    // JSON permits no digit after a leading zero, so `01` is refused.
    if (cur_ < end_ && is_digit(*cur_)) return fail_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (cur_ < end_ && is_digit(*cur_)) {
      auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 gathered, a next digit 5
      // still fits, as the result is exactly the 64-bit maximum, while a 6 turns the number into a
      // float. The remaining digits are still consumed, because the conversion below reads the
      // text again from `token`.
      if (!is_float && significand > (kMax - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      ++cur_;
    }
  } else {
    return fail_here(Syntax::InvalidNumber);
  }
  if (cur_ < end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    if (cur_ == end_) return fail_peek(Syntax::EofWhileParsingValue);
    // At least one digit must follow the point, so `1.` and `1.e5` are refused.
    if (!is_digit(*cur_)) return fail_peek(Syntax::InvalidNumber);
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  bool negative_exponent = false;
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) negative_exponent = *cur_++ == '-';
    if (cur_ == end_) return fail_here(Syntax::EofWhileParsingValue);
    char first = *cur_++;
    if (!is_digit(first)) return fail_here(Syntax::InvalidNumber);
    std::int32_t exponent = first - '0';
    while (cur_ < end_ && is_digit(*cur_)) {
      int digit = *cur_++ - '0';
      // Stops the exponent before it overflows 32 bits, again by testing ahead of the
      // multiplication.
      if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: infinity is refused at once, anything
        // else is zero.
        const char* mark = std::find_if(token, cur_, [](char ch) { return ch == 'e' || ch == 'E'; });
        // Looks at the digits before the exponent mark: `0e99999999999` is zero however large its
        // exponent, whereas `1e99999999999` is out of range and `1e-99999999999` becomes zero.
        bool zero = std::none_of(token, mark, [](char ch) { return ch >= '1' && ch <= '9'; });
        if (!zero && !negative_exponent) return fail_here(Syntax::NumberOutOfRange);
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
        out.kind = Number::F64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::U64;
      out.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      // -0 has no integer form; below i64's range is a float too.
      out.kind = Number::F64;
      // `-0` gives -0.0, keeping its sign. A magnitude of exactly 2^63 does not come here, because
      // it is the smallest 64-bit signed value.
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::I64;
      // Negates in unsigned arithmetic, where wrapping is defined. A magnitude of 2^63 therefore
      // becomes the minimum value without a signed overflow.
      out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
  }
  out.kind = Number::F64;
  // Converts the whole text, sign included, in one step; building the value from `significand`
  // would lose digits once it had stopped growing.
  auto [ptr, ec] = std::from_chars(token, cur_, out.f);
  if (ec == std::errc::result_out_of_range || (ec == std::errc{} && std::isinf(out.f))) {
    // Too large is refused; too small reads as zero (or the nearest subnormal).
    if (!negative_exponent) return fail_here(Syntax::NumberOutOfRange);
    // from_chars leaves its output unchanged when the result is out of range, so strtod supplies
    // the value. It needs a terminated string, which the input range does not promise, hence the
    // copy. `1e-400` comes out as zero.
    std::string copy(token, cur_);
    errno = 0;
    out.f = std::strtod(copy.c_str(), nullptr);
    // A negative exponent does not rule out a huge number, since enough leading digits can
    // outweigh it.
    if (std::isinf(out.f)) return fail_here(Syntax::NumberOutOfRange);
  } else if (ec != std::errc{} || ptr != cur_) {
    return fail_here(Syntax::InvalidNumber);
  }
  return true;
}

// Callers pass `expected` for the type mismatch message. An empty input is handled before that, as
// the end of input and not as a wrong type.
bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek_token();
  if (c < 0) return fail_peek(Syntax::EofWhileParsingValue);
  const char* token = cur_;
  if (c == '-') {
    advance();
    return parse_number(token, false, out);
  }
  if (is_digit(static_cast<char>(c))) return parse_number(token, true, out);
  return invalid_type(expected);
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  // Integers above 2^53 may be rounded by this conversion.
  out = n.kind == Number::U64 ? static_cast<double>(n.u) : n.kind == Number::I64 ? static_cast<double>(n.i) : n.f;
  return true;
}

// Accepts just non-negative integers up to `max`. With the 32-bit limit, 4294967296 and -1 are
// invalid values, while 5.0 is an invalid type even though it is a whole number. `-0` is parsed as
// a float, so it is refused as floating point `-0.0`.
bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  Number n;
  if (!read_number(n, expected)) return false;
  std::string unexpected;
  if (n.kind == Number::U64) {
    if (n.u <= max) {
      out = n.u;
      return true;
    }
    unexpected = std::to_string(n.u);
  } else if (n.kind == Number::I64) {
    unexpected = std::to_string(n.i);
  } else {
    std::string text = "invalid type: floating point `" + float_display(n.f) + "`, expected ";
    text += expected;
    return fail_here(std::move(text));
  }
  std::string text = "invalid value: integer `" + unexpected + "`, expected ";
  text += expected;
  return fail_here(std::move(text));
}

bool Reader::read_u32(std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", value)) return false;
  // Nothing is lost in the narrowing, because the limit passed above is the 32-bit maximum.
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Reader::read_u64(std::uint64_t& out) { return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out); }

// ---- Other values -----------------------------------------------------------

bool Reader::read_string(std::string& out) {
  int c = peek_token();
  if (c == '"') {
    advance();
    std::string_view text;
    if (!parse_str(text)) return false;
    // Copies the text, so the result outlives both the input and the scratch buffer.
    out.assign(text);
    return true;
  }
  if (c < 0) return fail_peek(Syntax::EofWhileParsingValue);
  return invalid_type("a string");
}

bool Reader::read_bool(bool& out) {
  int c = peek_token();
  if (c == 't' || c == 'f') {
    advance();
    if (!literal(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  // Checked here because invalid_type would describe the end of input as a missing value instead.
  if (c < 0) return fail_peek(Syntax::EofWhileParsingValue);
  return invalid_type("a boolean");
}

bool Reader::read_null(bool& is_null) {
  is_null = false;
  // True means that nothing failed, not that null was found; `is_null` says which. A value that is
  // not null is left unread for the next reader, as is the end of input.
  if (peek_token() != 'n') return true;
  advance();
  if (!literal("ull")) return false;
  is_null = true;
  return true;
}

// ---- Skipping ---------------------------------------------------------------

bool Reader::skip_integer() {
  // The first byte: a digit, or after a sign anything else is refused.
  char c = cur_ < end_ ? *cur_ : '\0';
  // Takes a fraction and an exponent too, despite the name. The grammar is checked but no value is
  // computed, so `1e999` passes here although parse_number refuses it. At the end of input the
  // zero character falls through to the invalid number branch.
  if (cur_ < end_) ++cur_;
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) return fail_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    return fail_here(Syntax::InvalidNumber);
  }
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_ || !is_digit(*cur_)) return fail_peek(Syntax::InvalidNumber);
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    c = cur_ < end_ ? *cur_ : '\0';
    if (cur_ < end_) ++cur_;
    // The end of input lands here as well, since `c` is then the zero character.
    if (!is_digit(c)) return fail_here(Syntax::InvalidNumber);
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  return true;
}

// After the opening quote. A skipped text is not checked for UTF-8, only for
// its escapes and control characters.
bool Reader::skip_str() {
  for (;;) {
    bool past_ascii = false;
    cur_ = end_of_plain_run(cur_, end_, past_ascii);
    if (cur_ == end_) return fail_here(Syntax::EofWhileParsingString);
    if (*cur_ == '"') {
      ++cur_;
      return true;
    }
    // The control character is not consumed here, so the position reported is one byte earlier
    // than in parse_str.
    if (*cur_ != '\\') return fail_here(Syntax::ControlCharacterWhileParsingString);
    ++cur_;
    if (!skip_escape()) return false;
  }
}

bool Reader::skip_escape() {
  if (cur_ == end_) return fail_here(Syntax::EofWhileParsingString);
  switch (*cur_++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      std::uint16_t ignored = 0;
      return decode_hex_escape(ignored);
    }
    default: return fail_here(Syntax::InvalidEscape);
  }
}

// Skips one value of any shape without building anything. Containers are
// tracked on a fixed stack; the nesting limit bounds it.
bool Reader::skip_value() {
  char frames[kNestingLimit];
  int depth = 0;
  for (;;) {
    int c = peek_token();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek(Syntax::EofWhileParsingValue);
      case 'n':
        advance();
        if (!literal("ull")) return false;
        break;
      case 't':
        advance();
        if (!literal("rue")) return false;
        break;
      case 'f':
        advance();
        if (!literal("alse")) return false;
        break;
      case '-':
        advance();
        if (!skip_integer()) return false;
        break;
      case '"':
        advance();
        if (!skip_str()) return false;
        break;
      case '[':
      case '{':
        // Spends from the same depth budget as containers the caller has already opened, so
        // nesting inside a skipped value counts toward the overall limit. The refusal comes before
        // `frames` is written.
        if (!enter()) return false;
        frames[depth++] = static_cast<char>(c);
        opened = true;
        break;
      default:
        if (!is_digit(static_cast<char>(c))) return fail_peek(Syntax::ExpectedSomeValue);
        if (!skip_integer()) return false;
        break;
    }
    // A scalar outside a container is the whole value.
    if (depth == 0) return true;
    // After a value: a comma, a closing bracket, or (right after an opening
    // bracket) the first element.
    bool accept_comma = !opened;
    // Closes as many containers as end here. In `[1,[2]]`, the value 2 is followed by two
    // brackets: the first drops the depth from 2 to 1, the second drops it to 0 and ends the skip.
    for (;;) {
      char frame = frames[depth - 1];
      int next = peek_token();
      if (next == ',' && accept_comma) {
        advance();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        advance();
        leave();
        if (--depth == 0) return true;
        // A closed container is itself a finished value of its parent, so a comma may now follow.
        accept_comma = true;
        continue;
      }
      if (next < 0) return fail_peek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
      if (accept_comma)
        return fail_peek(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
      // Reached right after an opening bracket, when the next byte is neither a close nor the end
      // of input. The outer loop then judges that byte as a value, or the code below judges it as
      // a key.
      break;
    }
    // An object needs its key and colon consumed before the outer loop reads the value. This runs
    // after an opening brace and after a comma, so the brace in `{"a":1,}` is refused as a key
    // that is not a string. In an array the outer loop refuses the bracket of `[1,]` as a missing
    // value.
    if (frames[depth - 1] == '{') {
      int next = peek_token();
      if (next != '"') return fail_peek(next < 0 ? Syntax::EofWhileParsingObject : Syntax::KeyMustBeAString);
      advance();
      if (!skip_str()) return false;
      next = peek_token();
      if (next != ':') return fail_peek(next < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
      advance();
    }
  }
}

}  // namespace quorvel::json
