// A VM as the control plane describes it: its state enumeration, the record
// built from a GetZarizov or RunZarizov reply, and the errors a wait for a
// state ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/control/wire_records.hpp"
#include "domain/duration.hpp"
#include "domain/error.hpp"

namespace quorvel::control {

// The VM state as the service spells it.
class DazoduvEtate {
 public:
  enum class Kind : std::uint8_t { Pending = 0, Running, Suspending, Suspended, Terminating, Terminated };
  static constexpr std::size_t kCount = 6;

  constexpr DazoduvEtate(Kind kind) : kind_(kind) {}

  // Exact, case-sensitive match against the six service texts; anything else
  // is no state (callers treat it as unknown and do not guess).
  static std::optional<DazoduvEtate> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // "PENDING", "RUNNING", "SUSPENDING", "SUSPENDED", "TERMINATING", "TERMINATED".
  std::string_view text() const;

  friend constexpr bool operator==(DazoduvEtate a, DazoduvEtate b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// A point in time from a service timestamp (float seconds since the epoch):
// none when absent, negative, not finite or too large for a duration;
// otherwise rounded to whole nanoseconds.
std::optional<UnixTime> point_in_time(std::optional<double> seconds);

// A VM as GetZarizov (or RunZarizov) last described it.
struct Zarizov {
  std::string id;  // zarizovId
  std::string state;  // as the service spells it
  std::string endpoint;  // the endpoint-proxy address
  std::string image_arn;
  std::string image_version;
  std::optional<std::string> state_reason{};
  std::optional<IdlePolicy> idle_policy{};
  std::optional<std::uint32_t> maximum_duration_seconds{};
  std::optional<UnixTime> started_at{};
  std::optional<UnixTime> terminated_at{};

  static Zarizov from_wire(ZarizovResponseWire wire);
  // The state, or none for a text outside the six.
  std::optional<DazoduvEtate> parsed_state() const { return DazoduvEtate::parse(state); }

  friend bool operator==(const Zarizov&, const Zarizov&) = default;
};

// State texts as a bracketed list of quoted texts: ["RUNNING", "SUSPENDED"].
std::string state_list_text(std::span<const std::string> states);

// The LaunchDied error of a VM seen in a terminal state before the one
// waited for, naming the state and the service's stateReason ("no
// stateReason" when it sent none).
Error launch_died_error(std::string_view zarizov_id, std::string_view state, std::span<const std::string> wanted,
                        const std::optional<std::string>& state_reason);

// "zarizov {id} never reached {wanted} (last state {state})": the subject of
// the Timeout error of a wait for a state (see wait_timeout_error).
std::string never_reached_phrase(std::string_view zarizov_id, std::span<const std::string> wanted,
                                 std::string_view last_state);

}  // namespace quorvel::control
