// The guest daemon's health: the reply to GET /v1/health as the client reads
// it, the health read itself, and the wait until the daemon is bootstrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

// Free space as the daemon measured it.
struct DiskHealth {
  std::uint64_t available_bytes = 0;  // available to an unprivileged writer
  std::uint64_t reserve_bytes = 0;    // must stay free before a write is refused; 0: the guard is off
  bool under_pressure = false;        // a write would be refused right now
  friend bool operator==(const DiskHealth&, const DiskHealth&) = default;
};

// How a lifecycle hook's workload handler ended.
struct HandlerOutcome {
  std::optional<std::int32_t> exit_code;  // none when killed or never started
  std::optional<std::int32_t> signal;
  bool timed_out = false;  // killed at its time budget
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;  // why it could not run at all

  // No error, exit code 0 and not timed out.
  bool succeeded() const;
  // "HandlerOutcome(exit_code=Some(0), signal=None, timed_out=false, duration_ms=12, error=None)".
  std::string repr() const;
  friend bool operator==(const HandlerOutcome&, const HandlerOutcome&) = default;
};

// One lifecycle-hook invocation the daemon observed.
struct HookObservation {
  std::string hook;  // "ready", "validate", "run", ... as the daemon names it
  std::uint64_t fired_at = 0;  // seconds since the epoch, daemon clock
  std::optional<HandlerOutcome> handler;  // none: the image has no handler for it
  std::string repr() const;
  friend bool operator==(const HookObservation&, const HookObservation&) = default;
};

// One step of the startup identity repair.
struct IdentityStep {
  std::string name;     // "machine-id", "hostname", "boot-id", ...
  std::string outcome;  // "repaired", "not_applicable" or "failed"
  std::optional<std::string> error;
  std::string repr() const;
  friend bool operator==(const IdentityStep&, const IdentityStep&) = default;
};

struct Health {
  std::string version;
  bool bootstrapped = false;  // the run hook has landed and the control API is open
  std::optional<DiskHealth> disk;  // none when the daemon could not measure
  bool identity_degraded = false;
  bool identity_repaired = false;
  bool busy = false;  // some exec is still running
  std::uint64_t execs = 0;
  std::vector<HookObservation> hooks;  // oldest first
  std::uint64_t hooks_dropped = 0;
  std::vector<IdentityStep> identity_steps;
  std::optional<std::uint64_t> image_env_keys;

  // "Health(version=\"...\", bootstrapped=true, identity_degraded=false, busy=false, execs=0)".
  std::string repr() const;
  friend bool operator==(const Health&, const Health&) = default;
};

// A health reply body (the JSON object, or its array form); the decoder's
// error (kind Platform) when it is not one.
Result<Health> decode_health(std::string_view body);

// GET /v1/health without the agent token.
rt::Task<Result<Health>> health(Session session);

// Polls health until the daemon reports itself bootstrapped, every 2 s or the
// time left when less. Retryable failures are remembered and the wait goes
// on; any other failure ends it at once. At the timeout: "the daemon was not
// bootstrapped within {s}s" with " (last error: ...)" when there was one,
// kind Timeout.
rt::Task<Result<Health>> daemon_bootstrap_wait(Session session, Duration timeout);

}  // namespace quorvel::session
