/*
 * Works out the default poll interval, checks keep-awake settings before use, and puts a loop's
 * end and report into text. The checks stop at the first broken rule, and each message quotes the
 * offending durations in seconds.
 */
#include "domain/keepalive/keep_awake.hpp"

#include <cstdio>

#include "domain/text.hpp"

namespace quorvel::keepalive {
namespace {

std::string secs_text(Duration d) { return shortest_float(d.as_secs_f64()); }

}  // namespace

Duration default_interval(Duration idle_window) {
  // A 45 s window gives 15 s. Windows of 60 s and more all give 20 s, by the division or by the
  // cap.
  const Duration third = Duration::from_chrono(idle_window.to_chrono() / 3);
  return third < kMaxDefaultInterval ? third : kMaxDefaultInterval;
}

Result<void> check_settings(const KeepAwakeSettings& s) {
  if (s.idle_window < kMinIdleWindow) {
    return Error::invalid_arg("idle window " + secs_text(s.idle_window) + "s is below the platform minimum of " +
                              secs_text(kMinIdleWindow) + "s (IdlePolicy.maxIdleDurationSeconds)");
  }
  if (s.interval.secs < 1) return Error::invalid_arg("keepalive interval " + secs_text(s.interval) + "s is below 1s");
  // Exactly half is accepted: a 60 s window allows 30 s and refuses 31 s.
  if (s.interval.to_chrono() > s.idle_window.to_chrono() / 2) {
    return Error::invalid_arg("keepalive interval " + secs_text(s.interval) + "s exceeds half the " +
                              secs_text(s.idle_window) +
                              "s idle window, so one missed poll could let the VM suspend; pass a shorter interval "
                              "or the VM's actual window");
  }
  // Only a limit that is present and zero is refused; an absent one passes.
  if (s.max_duration && *s.max_duration == Duration{}) {
    return Error::invalid_arg("keepalive max duration must be positive");
  }
  return {};
}

std::string_view end_text(KeepAwakeEnd end) {
  switch (end) {
    case KeepAwakeEnd::Stopped:
      return "stopped";
    case KeepAwakeEnd::Idle:
      return "idle";
    case KeepAwakeEnd::Elapsed:
      return "elapsed";
    case KeepAwakeEnd::NotRunning:
      return "not-running";
  }
  // Reached only by a value outside the four enumerators, as each case returns.
  return "stopped";
}

std::string KeepAwakeReport::repr() const {
  char elapsed[64];
  // One decimal, so 12.34 prints as 12.3; snprintf keeps the text within the buffer.
  std::snprintf(elapsed, sizeof elapsed, "%.1f", elapsed_sec);
  const std::string busy = !last_busy ? "None" : (*last_busy ? "Some(true)" : "Some(false)");
  return "KeepAwakeReport(end=" + quote(end_text(end)) + ", polls=" + std::to_string(polls) +
         ", last_busy=" + busy + ", elapsed_sec=" + elapsed + ")";
}

}  // namespace quorvel::keepalive
