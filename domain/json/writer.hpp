// Compact JSON for request bodies: no blanks between tokens, members in the
// order they are written.
//
//   json::Writer w;
//   w.begin_object();
//   w.text_member("imageIdentifier", arn);
//   w.number_member("maximumDurationInSeconds", 3600);
//   w.end_object();
//   std::string body = w.take();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped (\b \f \n \r \t, \u00XX for the rest), everything else
// as UTF-8. Ill-formed UTF-8 is written as U+FFFD, so the document stays valid.
void append_string(std::string& out, std::string_view text);
std::string string_literal(std::string_view text);

// A finite number as a JSON float: the shortest digits that read back the
// same, positional, and always with a decimal point ("900.0", "2.5"), so a
// reader that goes by the text takes it for a float.
std::string float_text(double value);

// How a body asks for logging, as the `logging` member writes it.
struct LoggingValue {
  enum class Mode : std::uint8_t { Disabled, CloudWatch };
  Mode mode = Mode::Disabled;
  std::optional<std::string> log_group;
  std::optional<std::string> log_stream;

  static LoggingValue disabled() { return {}; }
  static LoggingValue cloud_watch(std::optional<std::string> group, std::optional<std::string> stream) {
    return {Mode::CloudWatch, std::move(group), std::move(stream)};
  }
};

class Writer {
 public:
  // ---- Containers; each is a value: a member's (after key()) or an element.
  Writer& begin_object();
  Writer& end_object();
  Writer& empty_object();  // "{}"
  Writer& begin_array();
  Writer& end_array();

  // "," before every member but the first, the key, ":".
  Writer& key(std::string_view name);

  // ---- Values ----
  Writer& text(std::string_view value);
  Writer& number(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // As float_text writes it; null for NaN or an infinity, which JSON cannot spell.
  Writer& float_number(double value);
  // A value already written as JSON (a record's own JSON form), as it is.
  Writer& raw(std::string_view json);

  // ---- Members ----
  Writer& text_member(std::string_view name, std::string_view value);
  Writer& number_member(std::string_view name, std::uint64_t value);
  Writer& bool_member(std::string_view name, bool value);
  Writer& null_member(std::string_view name);
  Writer& empty_object_member(std::string_view name);
  // An array of strings.
  Writer& text_list_member(std::string_view name, std::span<const std::string> values);
  // An array of strings, or null when the list is absent.
  Writer& text_list_or_null_member(std::string_view name, const std::optional<std::vector<std::string>>& values);
  // An object of the pairs, in key order.
  Writer& text_map_member(std::string_view name, const std::map<std::string, std::string>& values);
  // "ENABLED" when on, "DISABLED" when off.
  Writer& hook_switch_member(std::string_view name, bool on);
  // Key `logging`: {"disabled":{}}, or {"cloudWatch":{...}} holding logGroup
  // and logStream when set, in that order; null for no configuration at all.
  Writer& logging_member(const std::optional<LoggingValue>& logging);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Room for `bytes` of text, when the caller knows roughly how much comes.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void separate();

  std::string out_;
  // True once a value has been written at the current level, so the next
  // member or element needs a comma.
  bool need_comma_ = false;
};

}  // namespace quorvel::json
