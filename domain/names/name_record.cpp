/*
 * Writes a name record as indented JSON and reads it back from an object or an array. Both
 * directions take their keys and order from NameRecord::json_members, so a change to that list
 * changes the file format, and for arrays the meaning of each position.
 */
#include "domain/names/name_record.hpp"

#include <utility>

#include "domain/json/writer.hpp"

namespace quorvel::names {
namespace {

// The array form may leave off the optional members at its end; each shorter
// form is read as a record of its first `Count` members.
template <std::size_t Count>
struct ShortForm : NameRecord {
  // Hides the base's json_members with a tuple of its first `Count` entries, so the decoder sees a
  // shorter record.
  static constexpr auto json_members() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple{std::get<I>(NameRecord::json_members())...};
    }(std::make_index_sequence<Count>{});
  }
};

template <std::size_t Count>
std::optional<NameRecord> read_short_form(std::string_view text) {
  auto decoded = json::decode<ShortForm<Count>>(text);
  if (!decoded) return std::nullopt;
  // Moves out just the NameRecord part. ShortForm adds no fields, so nothing is lost, and the
  // members left off stay absent.
  return std::optional<NameRecord>(static_cast<NameRecord&&>(std::move(*decoded)));
}

// The overloads choose the JSON form by field type: text is quoted and escaped, a number is
// written bare.
void append_value(std::string& out, const std::string& value) { json::append_string(out, value); }
void append_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }

}  // namespace

std::string record_file_text(const NameRecord& record) {
  std::string out;
  out.reserve(128);
  out += "{";
  bool first = true;
  std::apply(
      [&](const auto&... members) {
        auto line = [&](std::string_view key, const auto& value) {
          // The separator goes before a line rather than after it, so a skipped optional member
          // leaves no stray comma.
          out += first ? "\n  " : ",\n  ";
          first = false;
          json::append_string(out, key);
          out += ": ";
          append_value(out, value);
        };
        auto member_line = [&](const auto& m) {
          const auto& value = record.*(m.field);
          // Decided at compile time per member: an optional field is written only when set, while
          // the others are written even when empty.
          if constexpr (requires { value.has_value(); }) {
            if (value) line(m.key, *value);
          } else {
            line(m.key, value);
          }
        };
        (member_line(members), ...);
      },
      NameRecord::json_members());
  out += "\n}";
  return out;
}

Result<NameRecord> parse_record_file(std::string_view text) {
  auto full = json::decode<NameRecord>(text);
  if (full.ok()) return full;
  // Only an array can be a shorter form.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // For blank text or an object, the error of the full read is the answer.
  if (first == std::string_view::npos || text[first] != '[') return full;
  // The shortest form is the six required members. An array of seven values thus sets
  // identity_host_seed and leaves the last two absent. If these reads fail too, the first error is
  // returned.
  if (auto r = read_short_form<8>(text)) return std::move(*r);
  if (auto r = read_short_form<7>(text)) return std::move(*r);
  if (auto r = read_short_form<6>(text)) return std::move(*r);
  return full;
}

}  // namespace quorvel::names
