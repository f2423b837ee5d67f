// The rules of file and tar requests that need no I/O: line-range checks,
// the shape of a non-root upload's destination, and the texts the upload
// script and the identity probe print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::session {

// The guest's default user, as the daemon runs unprivileged steps.
struct GuestUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool is_root() const { return uid == 0 && gid == 0; }
  friend bool operator==(const GuestUser&, const GuestUser&) = default;
};

// Line bounds are 1-based and inclusive. Refuses (InvalidArg) a start of 0
// and an end before the effective start (1 when no start is given); no
// bounds at all pass unchecked.
Result<void> check_line_range(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line);

// "&start_line={n}" then "&end_line={n}", each only when given.
std::string line_range_query(std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line);

// A non-root upload goes to an absolute path that does not end in "/" (so
// not "/" itself); anything else is refused (InvalidArg).
Result<void> check_staged_destination(std::string_view destination);

// The stage that prepare printed, trimmed: "/tmp/.quorvel-upload-" and at
// least one ASCII letter or digit, nothing else (ExecFailed otherwise).
Result<std::string> staging_dir(std::string_view prepare_output);

// The output of "id -u; id -g": exactly two unsigned 32-bit decimal numbers
// separated by white space (ExecFailed otherwise).
Result<GuestUser> parse_guest_user(std::string_view id_output);

// The value of the default-user reply header: absent is root; "1" means the
// identity must be asked for (true); anything else is refused (ExecFailed).
Result<bool> default_user_configured(const std::string* header_value);

}  // namespace quorvel::session
