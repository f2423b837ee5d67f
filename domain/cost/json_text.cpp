/*
 * Builds compact JSON text by appending to a string. The typed JsonObject methods format their
 * value and hand it to raw(), which alone places commas and escapes keys. finish() supplies the
 * closing brace on a copy.
 */
#include "domain/cost/json_text.hpp"

#include <cmath>
#include <cstdio>

#include "domain/json/writer.hpp"

namespace quorvel::cost {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xE2 would be negative, fall below 0x20 and be
    // escaped by mistake.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string json_float(double value) {
  // JSON has no spelling for these; the records never hold them.
  if (!std::isfinite(value)) return "null";
  return json::float_text(value);
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  // The text starts as a lone brace, so a size above 1 means a member is already there and needs a
  // comma after it.
  if (out_.size() > 1) out_.push_back(',');
  out_ += json_string(key);
  out_.push_back(':');
  // Inserted unescaped; the caller must pass complete, valid JSON.
  out_ += json;
  return *this;
}

JsonObject& JsonObject::string(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }

JsonObject& JsonObject::optional_string(std::string_view key, const std::optional<std::string>& value) {
  return value ? string(key, *value) : null(key);
}

JsonObject& JsonObject::number(std::string_view key, double value) { return raw(key, json_float(value)); }

JsonObject& JsonObject::integer(std::string_view key, std::uint64_t value) {
  return raw(key, std::to_string(value));
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

}  // namespace quorvel::cost
