/*
 * Reads the daemon's health reply, turns it into the session's Health value, and polls it until
 * the daemon says it is bootstrapped. The JSON is decoded into wire structs that mirror the reply,
 * with optional members where the daemon may leave something out; decode_health then moves them
 * into the public types and fills in defaults. health() makes one request, and
 * daemon_bootstrap_wait() repeats it until success, a lasting error or the deadline. The repr
 * methods render the public types as text.
 */
#include "app/session/health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "app/session/constants.hpp"
#include "app/session/transport.hpp"
#include "domain/json/reader.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::json {

// A signed 32-bit integer (exit codes and signals).
template <>
struct ValueReader<std::int32_t> {
  // Reads the number as a double, which holds each 32-bit integer exactly, and then narrows it. So
  // 137 is accepted, 1.5 is refused as a floating point value, and 3000000000 is refused as out of
  // range. A whole value written with a fraction, such as 2.0, passes as 2.
  static bool read(Reader& r, std::int32_t& out) {
    int c = r.peek_token();
    if (c < 0) return r.fail_peek(Syntax::EofWhileParsingValue);
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("i32");
    double value = 0.0;
    if (!r.read_f64(value)) return false;
    if (value != std::trunc(value)) return r.fail_here("invalid type: floating point `" + shortest_float(value) + "`, expected i32");
    // Must come before the cast, because converting a double outside the target's range is
    // undefined behaviour in C++.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
      return r.fail_here("invalid value: integer `" + shortest_float(value) + "`, expected i32");
    out = static_cast<std::int32_t>(value);
    return true;
  }
};

}  // namespace quorvel::json

namespace quorvel::session {
namespace {

using json::member;

// The reply as the daemon writes it; members a daemon may leave out are optional here.
struct DiskHealthWire {
  std::uint64_t available_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  bool under_pressure = false;
  static constexpr std::string_view kJsonName = "DiskHealth";
  // Ties each JSON name to the field it fills. A field added to the struct is not decoded until it
  // is listed here too.
  static constexpr auto json_members() {
    using T = DiskHealthWire;
    return std::tuple{member("available_bytes", &T::available_bytes), member("reserve_bytes", &T::reserve_bytes),
                      member("under_pressure", &T::under_pressure)};
  }
};

struct HandlerOutcomeWire {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::optional<bool> timed_out;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  static constexpr std::string_view kJsonName = "HandlerOutcome";
  static constexpr auto json_members() {
    using T = HandlerOutcomeWire;
    return std::tuple{member("exit_code", &T::exit_code), member("signal", &T::signal),
                      member("timed_out", &T::timed_out), member("duration_ms", &T::duration_ms),
                      member("error", &T::error)};
  }
};

struct HookObservationWire {
  std::string hook;
  std::uint64_t fired_at = 0;
  std::optional<HandlerOutcomeWire> handler;
  static constexpr std::string_view kJsonName = "HookObservation";
  static constexpr auto json_members() {
    using T = HookObservationWire;
    return std::tuple{member("hook", &T::hook), member("fired_at", &T::fired_at), member("handler", &T::handler)};
  }
};

struct IdentityStepWire {
  std::string name;
  std::string outcome;
  std::optional<std::string> error;
  static constexpr std::string_view kJsonName = "IdentityStep";
  static constexpr auto json_members() {
    using T = IdentityStepWire;
    return std::tuple{member("name", &T::name), member("outcome", &T::outcome), member("error", &T::error)};
  }
};

struct HealthWire {
  std::string version;
  bool bootstrapped = false;
  std::optional<DiskHealthWire> disk;
  bool identity_degraded = false;
  bool identity_repaired = false;
  std::optional<bool> busy;
  std::optional<std::uint64_t> execs;
  std::optional<std::vector<HookObservationWire>> hooks;
  std::optional<std::uint64_t> hooks_dropped;
  std::optional<std::vector<IdentityStepWire>> identity_steps;
  std::optional<std::uint64_t> image_env_keys;
  static constexpr std::string_view kJsonName = "Health";
  static constexpr auto json_members() {
    using T = HealthWire;
    return std::tuple{member("version", &T::version),
                      member("bootstrapped", &T::bootstrapped),
                      member("disk", &T::disk),
                      member("identity_degraded", &T::identity_degraded),
                      member("identity_repaired", &T::identity_repaired),
                      member("busy", &T::busy),
                      member("execs", &T::execs),
                      member("hooks", &T::hooks),
                      member("hooks_dropped", &T::hooks_dropped),
                      member("identity_steps", &T::identity_steps),
                      member("image_env_keys", &T::image_env_keys)};
  }
};

// A missing timed_out counts as false, while exit_code and signal stay optional so that "not
// reported" remains distinct from 0.
HandlerOutcome from_wire(HandlerOutcomeWire w) {
  return HandlerOutcome{w.exit_code, w.signal, w.timed_out.value_or(false), w.duration_ms, std::move(w.error)};
}

HookObservation from_wire(HookObservationWire w) {
  HookObservation o{std::move(w.hook), w.fired_at, std::nullopt};
  if (w.handler) o.handler = from_wire(std::move(*w.handler));
  return o;
}

IdentityStep from_wire(IdentityStepWire w) { return IdentityStep{std::move(w.name), std::move(w.outcome), std::move(w.error)}; }

const char* flag(bool b) { return b ? "true" : "false"; }

// Keeps absence visible in the repr: an exit code of 0 prints "Some(0)", and a missing one prints
// "None".
std::string optional_number(const std::optional<std::int32_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

std::string optional_text(const std::optional<std::string>& text) { return text ? "Some(" + quote(*text) + ")" : "None"; }

// Drops the part below a second, so 1.5 s prints as "1".
std::string whole_seconds(Duration d) { return std::to_string(d.secs); }

}  // namespace

// An absent exit_code compares unequal to 0, so a handler that reported only a signal does not
// count as succeeded.
bool HandlerOutcome::succeeded() const { return !error && exit_code == 0 && !timed_out; }

std::string HandlerOutcome::repr() const {
  return "HandlerOutcome(exit_code=" + optional_number(exit_code) + ", signal=" + optional_number(signal) +
         ", timed_out=" + flag(timed_out) + ", duration_ms=" + std::to_string(duration_ms) +
         ", error=" + optional_text(error) + ")";
}

std::string HookObservation::repr() const {
  return "HookObservation(hook=" + quote(hook) + ", fired_at=" + std::to_string(fired_at) +
         ", handler=" + (handler ? handler->repr() : std::string("None")) + ")";
}

std::string IdentityStep::repr() const {
  return "IdentityStep(name=" + quote(name) + ", outcome=" + quote(outcome) + ", error=" + optional_text(error) + ")";
}

// A short form: disk, hooks, identity steps, identity_repaired and image_env_keys are left out, so
// equal text does not mean equal values.
std::string Health::repr() const {
  return "Health(version=" + quote(version) + ", bootstrapped=" + flag(bootstrapped) +
         ", identity_degraded=" + flag(identity_degraded) + ", busy=" + flag(busy) +
         ", execs=" + std::to_string(execs) + ")";
}

Result<Health> decode_health(std::string_view body) {
  QV_TRY(decoded, json::decode<HealthWire>(body));
  HealthWire& w = decoded;
  Health h;
  h.version = std::move(w.version);
  h.bootstrapped = w.bootstrapped;
  if (w.disk) h.disk = DiskHealth{w.disk->available_bytes, w.disk->reserve_bytes, w.disk->under_pressure};
  h.identity_degraded = w.identity_degraded;
  h.identity_repaired = w.identity_repaired;
  // Left-out members get neutral values: not busy, no execs, no dropped hooks, and empty lists for
  // hooks and identity steps. image_env_keys is instead passed on as an optional, so a caller can
  // tell "not reported" from 0.
  h.busy = w.busy.value_or(false);
  h.execs = w.execs.value_or(0);
  if (w.hooks)
    for (auto& hook : *w.hooks) h.hooks.push_back(from_wire(std::move(hook)));
  h.hooks_dropped = w.hooks_dropped.value_or(0);
  if (w.identity_steps)
    for (auto& step : *w.identity_steps) h.identity_steps.push_back(from_wire(std::move(step)));
  h.image_env_keys = w.image_env_keys;
  return h;
}

rt::Task<Result<Health>> health(Session session) {
  static constexpr std::string_view kMethod = "GET";
  static constexpr std::string_view kPath = "/v1/health";
  auto requesting = rozovu_request(session, RozovuRequest::without_agent_token(RozovuRequest::new_(kMethod, std::string(kPath))));
  QV_CO_TRY(reply, co_await requesting);
  auto decoded = decode_health(reply.body);
  // Names the request in the error, since a bare JSON error would not show which reply could not
  // be read.
  if (!decoded.ok()) co_return undecodable_reply(kMethod, kPath, std::move(decoded).error());
  co_return std::move(decoded).value();
}

rt::Task<Result<Health>> daemon_bootstrap_wait(Session session, Duration timeout) {
  std::shared_ptr<Clock> clock = session.clock();
  // Fixed once, before the first request, so time spent in requests counts against the timeout as
  // well as the pauses do.
  const Duration deadline = deadline_after(*clock, timeout);
  std::optional<Error> last_error;
  for (;;) {
    auto reading = health(session);
    auto read = co_await reading;
    if (read.ok()) {
      // A good reply that is not yet bootstrapped falls through to the pause and is asked for
      // again.
      if (read.value().bootstrapped) co_return std::move(read);
    } else if (read.error().kind() != ErrorKind::Retryable) {
      // Only Retryable errors are worth another poll, such as while the daemon cannot answer yet.
      // Other kinds end the wait at once with their own error.
      co_return std::move(read);
    } else {
      // Kept for the timeout message, and not cleared by a later good reply, so the message may
      // quote an error older than the last poll.
      last_error = std::move(read).error();
    }
    const Duration left = time_left(*clock, deadline);
    // Tested after the request, so even a zero timeout asks the daemon once.
    if (left == Duration{}) break;
    // Cut to the time left: with 5 ms to go and a longer interval, it sleeps 5 ms. One more
    // request then follows, so the call can outlast the timeout by the length of that request.
    auto pausing = clock->sleep(std::min(left, kBootstrapPollInterval));
    co_await pausing;
  }
  std::string message = "the daemon was not bootstrapped within " + whole_seconds(timeout) + "s";
  if (last_error) message += " (last error: " + last_error->message() + ")";
  co_return Error(ErrorKind::Timeout, std::move(message));
}

}  // namespace quorvel::session
