/*
 * Checks what goes into file and upload requests, and parses what comes back from the guest,
 * without any I/O. Bad caller input is refused as InvalidArg, while guest output of the wrong
 * shape is ExecFailed. The parsers accept one exact form and do not repair anything beyond
 * surrounding white space.
 */
#include "domain/session/file_requests.hpp"

#include <charconv>
#include <vector>

#include "domain/text.hpp"

namespace quorvel::session {
namespace {

constexpr std::string_view kStagePrefix = "/tmp/.quorvel-upload-";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  // An overflow shows in ec: 4294967295 is accepted, 4294967296 gives nullopt. Leading zeros pass.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<void> check_line_range(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
  if (!start_line && !end_line) return {};
  // With no start given, an end_line of 0 is compared with 1 and refused as inverted.
  const std::uint64_t start = start_line.value_or(1);
  if (start == 0)
    return Error(ErrorKind::InvalidArg,
                 "start_line is 1-based, so 0 is not a line. Line 1 is the first line; a caller working from 0-based "
                 "offsets wants start_line=1.");
  if (end_line && *end_line < start)
    return Error(ErrorKind::InvalidArg,
                 "end_line " + std::to_string(*end_line) + " is before start_line " + std::to_string(start) +
                     ". Both bounds are 1-based and inclusive, so end_line must be at least start_line. An end_line "
                     "past the last line is fine and reads through EOF; this refusal is for an inverted range, which "
                     "no file can satisfy.");
  return {};
}

// Each part begins with "&", so the result must follow a query that already has a parameter.
// Nothing is validated here; check_line_range does that.
std::string line_range_query(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line) {
  std::string query;
  if (start_line) query += "&start_line=" + std::to_string(*start_line);
  if (end_line) query += "&end_line=" + std::to_string(*end_line);
  return query;
}

Result<void> check_staged_destination(std::string_view destination) {
  // The empty test must come first, since front and back of an empty view are undefined. A lone
  // "/" fails the last test.
  if (destination.empty() || destination.front() != '/' || destination.back() == '/')
    return Error(ErrorKind::InvalidArg, "a non-root upload needs an absolute path without a trailing slash");
  return {};
}

Result<std::string> staging_dir(std::string_view prepare_output) {
  const std::string_view stage = trim_whitespace(prepare_output);
  // The strict size comparison refuses the bare prefix. Because the rest may hold only letters and
  // digits, no "/" or "." can follow, and the result names a single entry directly under /tmp.
  bool valid = stage.size() > kStagePrefix.size() && stage.starts_with(kStagePrefix);
  if (valid)
    for (char c : stage.substr(kStagePrefix.size()))
      if (!is_ascii_alnum(c)) valid = false;
  if (!valid) return Error(ErrorKind::ExecFailed, "invalid upload staging directory");
  return std::string(stage);
}

Result<GuestUser> parse_guest_user(std::string_view id_output) {
  std::vector<std::uint32_t> ids;
  std::size_t i = 0;
  while (i < id_output.size()) {
    while (i < id_output.size() && is_space(id_output[i])) ++i;
    std::size_t j = i;
    while (j < id_output.size() && !is_space(id_output[j])) ++j;
    if (j > i) {
      auto id = decimal_u32(id_output.substr(i, j - i));
      // A third number is refused as soon as it is met, and fewer than two after the loop.
      // "1000\n1001\n" gives uid 1000 and gid 1001; the order of the output decides which is
      // which.
      if (!id || ids.size() == 2) return Error(ErrorKind::ExecFailed, "invalid default user identity");
      ids.push_back(*id);
    }
    i = j;
  }
  if (ids.size() != 2) return Error(ErrorKind::ExecFailed, "invalid default user identity");
  return GuestUser{ids[0], ids[1]};
}

Result<bool> default_user_configured(const std::string* header_value) {
  // A null pointer stands for an absent header. A header that is present but empty is not "1" and
  // is refused.
  if (header_value == nullptr) return false;
  if (*header_value != "1") return Error(ErrorKind::ExecFailed, "invalid default user capability marker");
  return true;
}

}  // namespace quorvel::session
