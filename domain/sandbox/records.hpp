// The records a sandbox's transitions hand back: what terminate did and left
// behind, the options it runs with, and what a detached VM's adopter needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/arguments.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {

// How terminate runs.
struct TerminateOptions {
  static constexpr std::uint32_t kDefaultDeleteAttempts = 20;
  static constexpr Duration kDefaultDeleteBackoff = Duration::from_secs(15);
  // wait_for_terminated=True waits this long.
  static constexpr Duration kDefaultTerminatedWait = Duration::from_secs(300);

  bool delete_image = false;
  bool delete_log_group = false;  // reported, never deleted
  std::uint32_t delete_attempts = kDefaultDeleteAttempts;
  Duration delete_backoff = kDefaultDeleteBackoff;
  std::optional<Duration> wait_for_terminated;  // none: do not wait

  // From the terminate keywords: absent attempts and backoff take their
  // defaults; wait False is no wait, True 300 s, a number that many seconds.
  // Seconds go through the seconds rule, whose refusal is returned.
  static Result<TerminateOptions> from_args(bool delete_image, bool delete_log_group,
                                            std::optional<std::uint32_t> delete_attempts,
                                            std::optional<double> delete_backoff, WaitForTerminated wait);
};

// What terminate did and what it left behind. It never raises: every failure
// it swallowed is a line in `failures`, and whatever the caller asked to have
// deleted that still exists is named in `undeleted`.
struct TeardownReport {
  std::vector<std::string> undeleted;
  std::vector<std::string> failures;
  bool terminate_accepted = false;
  std::optional<bool> image_deleted;  // none: deletion was not asked for
  std::optional<control::DazoduvEtate> lifecycle;

  bool leaked() const { return !undeleted.empty(); }
  // "TeardownReport(terminate_accepted=true, leaked=false, undeleted=[])".
  std::string repr() const;

  friend bool operator==(const TeardownReport&, const TeardownReport&) = default;
};

// What an adopter in another process needs to drive a detached VM.
struct Detached {
  std::string zarizov_id;
  std::string endpoint;
  std::string agent_token;  // the daemon's bearer; never shown in a repr
  Region region;
  std::uint16_t port = 0;  // the daemon port proxy credentials are minted for

  // "Detached(zarizov_id=\"...\", endpoint=\"...\", region=\"...\", port=9000, agent_token=<redacted>)".
  std::string repr() const;

  friend bool operator==(const Detached&, const Detached&) = default;
};

}  // namespace quorvel::sandbox
