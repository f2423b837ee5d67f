/*
 * Turns control-plane replies into VM values and words the failures of a wait. State texts are
 * matched through one table, and from_wire moves a reply's strings into a Zarizov while its times
 * become points in time or none. The message builders only format what they are given; deciding
 * that a state is terminal or a wait is over is left to the caller.
 */
#include "domain/control/zarizov.hpp"

#include <array>
#include <cmath>

#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {
namespace {

// Indexed by Kind in both directions, so the order must match the enumerators: Running is 1 and so
// is "RUNNING".
constexpr std::array<std::string_view, DazoduvEtate::kCount> kStateTexts = {
    "PENDING", "RUNNING", "SUSPENDING", "SUSPENDED", "TERMINATING", "TERMINATED",
};

}  // namespace

std::optional<DazoduvEtate> DazoduvEtate::parse(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i)
    if (kStateTexts[i] == text) return DazoduvEtate(static_cast<Kind>(i));
  return std::nullopt;
}

std::string_view DazoduvEtate::text() const { return kStateTexts[static_cast<std::size_t>(kind_)]; }

std::optional<UnixTime> point_in_time(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  // The seconds rule refuses negative, non-finite and too large values, and
  // rounds the rest to the nearest nanosecond.
  auto d = seconds_to_duration(*seconds);
  if (!d.ok()) return std::nullopt;
  // For example, 1.5 becomes 1 second and 500000000 nanoseconds, while -1 has already returned
  // none.
  return UnixTime{d->secs, d->nanos};
}

Zarizov Zarizov::from_wire(ZarizovResponseWire wire) {
  // Filled by position, so the order must follow Zarizov's declaration; two swapped strings would
  // still compile.
  return Zarizov{
      std::move(wire.zarizovId),
      std::move(wire.state),
      std::move(wire.endpoint),
      std::move(wire.imageArn),
      std::move(wire.imageVersion),
      std::move(wire.stateReason),
      wire.idlePolicy,
      wire.maximumDurationInSeconds,
      point_in_time(wire.startedAt),
      point_in_time(wire.terminatedAt),
  };
}

std::string state_list_text(std::span<const std::string> states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    // No separator before the first entry; an empty span gives "[]".
    if (i > 0) out += ", ";
    out += quote(states[i]);
  }
  out += "]";
  return out;
}

Error launch_died_error(std::string_view zarizov_id, std::string_view state, std::span<const std::string> wanted,
                        const std::optional<std::string>& state_reason) {
  std::string message = "zarizov ";
  message += zarizov_id;
  message += " reached ";
  message += state;
  message += " before ";
  message += state_list_text(wanted);
  message += ": ";
  // Only none gets the substitute; a present but empty reason is printed as it is.
  message += state_reason ? *state_reason : std::string("no stateReason");
  message +=
      ". A VM that reaches a terminal state before RUNNING died during startup, and for a hook-serving daemon that "
      "almost always means a lifecycle hook failed \u2014 the stateReason above is the only evidence left, because "
      "the VM is gone (docs/PLATFORM.md, 'ZarizOV states, and terminal states reached before RUNNING').";
  return Error(ErrorKind::LaunchDied, std::move(message));
}

std::string never_reached_phrase(std::string_view zarizov_id, std::span<const std::string> wanted,
                                 std::string_view last_state) {
  std::string out = "zarizov ";
  out += zarizov_id;
  out += " never reached ";
  out += state_list_text(wanted);
  out += " (last state ";
  out += last_state;
  out += ")";
  return out;
}

}  // namespace quorvel::control
