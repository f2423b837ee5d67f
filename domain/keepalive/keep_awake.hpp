// Keeping a VM awake from the host: the loop's settings and their rules, why
// a loop ended, and its report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::keepalive {

inline constexpr Duration kMinIdleWindow = Duration::from_secs(60);
inline constexpr Duration kDefaultIdleWindow = Duration::from_secs(60);
inline constexpr Duration kMaxDefaultInterval = Duration::from_secs(20);
inline constexpr std::uint32_t kDefaultToleratedErrors = 3;
// The pause after a poll failure that is retried.
inline constexpr Duration kRetryPause = Duration::from_secs(1);

struct KeepAwakeSettings {
  Duration interval;                    // between polls
  Duration idle_window;                 // the VM's idle window
  std::optional<Duration> max_duration;  // end after this long
  std::uint32_t tolerated_errors = kDefaultToleratedErrors;  // retryable failures in a row that are retried
  bool while_busy = false;              // end at the first poll that finds no exec busy
};

// The idle window divided by 3, at most 20 s.
Duration default_interval(Duration idle_window);

// The first rule the settings break, in order: an idle window of at least
// 60 s, an interval of at least 1 s and at most half the window, a max
// duration that is not zero. InvalidArg.
Result<void> check_settings(const KeepAwakeSettings& settings);

enum class KeepAwakeEnd : std::uint8_t { Stopped, Idle, Elapsed, NotRunning };

// "stopped", "idle", "elapsed", "not-running".
std::string_view end_text(KeepAwakeEnd end);

struct KeepAwakeReport {
  KeepAwakeEnd end = KeepAwakeEnd::Stopped;
  std::uint64_t polls = 0;           // health polls that answered
  std::optional<bool> last_busy;     // from the last answered poll
  double elapsed_sec = 0;            // from the loop's start to its end

  // "KeepAwakeReport(end=\"idle\", polls=1, last_busy=Some(false), elapsed_sec=0.0)".
  std::string repr() const;
  friend bool operator==(const KeepAwakeReport&, const KeepAwakeReport&) = default;
};

}  // namespace quorvel::keepalive
