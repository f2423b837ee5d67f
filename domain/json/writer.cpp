/*
 * Builds compact JSON by appending tokens to one growing string. Keys, values and opening brackets
 * first pass through separate(), which writes a comma if need_comma_ is set, and then leave the
 * flag right for whatever comes next. The member helpers are key() followed by a value call, so
 * they follow the same comma rule. Keys and text values are escaped by append_string. Open
 * containers are not tracked, so the caller must pair each begin with its end and follow each key
 * with one value.
 */
#include "domain/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "domain/json/utf8.hpp"
#include "domain/text.hpp"

namespace quorvel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes of `w` needs care: a control character,
// '"', '\\', or a byte of a multi-byte sequence. Exact for the word as a
// whole (which byte it is, the caller finds byte by byte).
bool needs_care(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Subtracting 0x20 sets a byte's high bit when the byte was smaller, and `& ~w` drops bytes
  // whose high bit was already set: 0x1F gives 0xFF and is flagged, 0x20 gives 0 and is not. A
  // borrow can wrongly flag a higher byte, but only above a byte that is a real hit, so the yes or
  // no for the word stays right.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  // XOR with a word full of one character turns each matching byte into zero, which reduces the
  // search for a quote or backslash to a search for a zero byte.
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

// `text` must not view into `out`, because growing `out` may move its buffer while `text` is still
// being read.
void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of characters written as they are goes in at once, found a
    // word at a time while the words need no care.
    std::size_t plain = i;
    for (std::uint64_t w; plain + 8 <= text.size(); plain += 8) {
      // Copied with memcpy because text.data() + plain need not be aligned for a 64-bit read.
      std::memcpy(&w, text.data() + plain, 8);
      if (needs_care(w)) break;
    }
    // Finds the exact stopping byte inside the word that needed care, and also covers a tail
    // shorter than eight bytes. Its test must match needs_care.
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        // The skipped length is at least 1, so the loop moves on even through bytes that are all
        // ill-formed.
        i += utf8_invalid_length(text, i);
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out.push_back('"');
}

std::string string_literal(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string float_text(double value) {
  std::string text = shortest_float(value);
  // A whole number such as 900 may come back without a point and becomes "900.0"; text that
  // already has one, such as "2.5", is left alone.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Reads the flag without changing it; each caller sets it after writing its own token.
void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // The closed container is itself a value of the level outside, so a comma is due there. This is
  // why one flag is enough without a stack: in {"a":[1],"b":2} the "]" sets it, and key "b" then
  // writes the comma.
  need_comma_ = true;
  return *this;
}

Writer& Writer::empty_object() {
  separate();
  out_.append("{}");
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  // Cleared so that the value after the colon gets no comma; that value sets the flag again.
  need_comma_ = false;
  return *this;
}

Writer& Writer::text(std::string_view value) {
  separate();
  append_string(out_, value);
  need_comma_ = true;
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  separate();
  out_.append(std::to_string(value));
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

Writer& Writer::float_number(double value) {
  // Tested before separate(), since null() calls separate() itself and a second call would write a
  // second comma.
  if (!std::isfinite(value)) return null();
  separate();
  out_.append(float_text(value));
  need_comma_ = true;
  return *this;
}

// `json` is neither checked nor escaped, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

Writer& Writer::text_member(std::string_view name, std::string_view value) { return key(name).text(value); }

Writer& Writer::number_member(std::string_view name, std::uint64_t value) { return key(name).number(value); }

Writer& Writer::bool_member(std::string_view name, bool value) { return key(name).boolean(value); }

Writer& Writer::null_member(std::string_view name) { return key(name).null(); }

Writer& Writer::empty_object_member(std::string_view name) { return key(name).empty_object(); }

Writer& Writer::text_list_member(std::string_view name, std::span<const std::string> values) {
  // An empty list still writes "[]", which keeps it distinct from the null of an absent list.
  key(name).begin_array();
  for (const auto& value : values) text(value);
  return end_array();
}

Writer& Writer::text_list_or_null_member(std::string_view name, const std::optional<std::vector<std::string>>& values) {
  if (!values) return null_member(name);
  return text_list_member(name, *values);
}

Writer& Writer::text_map_member(std::string_view name, const std::map<std::string, std::string>& values) {
  key(name).begin_object();
  for (const auto& [k, v] : values) text_member(k, v);
  return end_object();
}

Writer& Writer::hook_switch_member(std::string_view name, bool on) { return text_member(name, on ? "ENABLED" : "DISABLED"); }

Writer& Writer::logging_member(const std::optional<LoggingValue>& logging) {
  key("logging");
  if (!logging) return null();
  begin_object();
  if (logging->mode == LoggingValue::Mode::Disabled) {
    empty_object_member("disabled");
  } else {
    // With neither name set this still writes "cloudWatch":{}, so the chosen mode shows in the
    // body.
    key("cloudWatch").begin_object();
    if (logging->log_group) text_member("logGroup", *logging->log_group);
    if (logging->log_stream) text_member("logStream", *logging->log_stream);
    end_object();
  }
  return end_object();
}

}  // namespace quorvel::json
