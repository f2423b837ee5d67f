// Compact JSON text for the cost model's records, written member by member in
// the order the caller gives (the records give theirs in byte order of keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::cost {

// A JSON string literal: quotes, backslashes and control characters escaped,
// everything else (UTF-8 included) as is.
std::string json_string(std::string_view text);
// A JSON number that reads back as a float ("3600.0", "0.25").
std::string json_float(double value);

class JsonObject {
 public:
  JsonObject& raw(std::string_view key, std::string_view json);
  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& optional_string(std::string_view key, const std::optional<std::string>& value);
  JsonObject& number(std::string_view key, double value);
  JsonObject& integer(std::string_view key, std::uint64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& null(std::string_view key) { return raw(key, "null"); }
  std::string finish() const { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace quorvel::cost
