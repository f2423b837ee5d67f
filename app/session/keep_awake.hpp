// The keep-awake loop: a background task that polls the daemon's health so
// the service's idle timer, which counts only inbound requests, never sees
// the VM idle while work runs in it; and the hand-off of its outcome to
// whoever stops or waits for it.
//
// A loop ends when asked to stop, when `while_busy` finds no exec busy, when
// its max duration passes, when the sandbox it was started through begins a
// suspend or terminate (checked before every poll, and waking every wait), or
// when polls fail. Its outcome is stored once and read by every later stop
// or wait: the report, or the kind and message of the failure that ended it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/ports/clock.hpp"
#include "app/runtime/signal.hpp"
#include "app/runtime/task.hpp"
#include "app/session/health.hpp"
#include "app/session/held.hpp"
#include "app/session/keep_awake_hold.hpp"
#include "domain/keepalive/keep_awake.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

using keepalive::KeepAwakeReport;
using keepalive::KeepAwakeSettings;

// Shared by a loop and its handles.
class KeepAwakeState {
 public:
  // Asks the loop to stop; true only for the first request.
  bool request_stop() { return stop_->raise(); }
  // True until the outcome is stored.
  bool running() const { return !done_->raised(); }
  const std::shared_ptr<rt::Signal>& stop_signal() const { return stop_; }
  const std::shared_ptr<rt::Signal>& done_signal() const { return done_; }

  // Stores the outcome (of a failure, its kind and message only) and wakes
  // every waiter. Only the first call counts.
  void finish(Result<KeepAwakeReport> outcome);
  // A copy of the stored outcome; none while the loop runs.
  std::optional<Result<KeepAwakeReport>> outcome() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Result<KeepAwakeReport>> outcome_;
  std::shared_ptr<rt::Signal> stop_ = std::make_shared<rt::Signal>();
  std::shared_ptr<rt::Signal> done_ = std::make_shared<rt::Signal>();
};

// One health poll.
using HealthPoll = std::function<rt::Task<Result<Health>>()>;

// The loop: checks the settings again, then polls at once and every interval
// (1 s after a tolerated failure) on `clock`, until one of the ends above.
rt::Task<void> keep_awake_loop(KeepAwakeSettings settings, std::shared_ptr<KeepAwakeState> state, HealthPoll poll,
                               std::shared_ptr<Clock> clock, std::optional<SandboxWatch> watch);

// Waits for the stored outcome.
rt::Task<Result<KeepAwakeReport>> keep_awake_outcome(std::shared_ptr<KeepAwakeState> state);

// The outcome, or none when the loop still runs after `timeout` on `clock`;
// without a timeout, waits for the outcome.
rt::Task<Result<std::optional<KeepAwakeReport>>> keep_awake_wait_for(std::shared_ptr<KeepAwakeState> state,
                                                                     std::optional<double> timeout_seconds,
                                                                     std::shared_ptr<Clock> clock);

// The keywords of Session.keep_awake as the caller gave them.
struct KeepAwakeKeywords {
  std::optional<double> interval;
  bool while_busy = false;
  std::optional<double> max_duration;
  std::optional<double> idle_window;
  std::optional<std::uint32_t> tolerated_errors;
};

// A loop started: its shared state and the clock its waits run on.
struct KeepAwakeStarted {
  std::shared_ptr<KeepAwakeState> state;
  std::shared_ptr<Clock> clock;
};

// Converts the seconds keywords, takes the session (through a sandbox: its
// running session, its idle window and its watch; refused when it has no
// running session), fills the defaults (the window given, else the
// sandbox's, else 60 s; the interval a third of it, at most 20 s; 3
// tolerated errors), checks the settings and spawns the loop on the calling
// task's executor.
rt::Task<Result<KeepAwakeStarted>> start_keep_awake(HeldSession holder, KeepAwakeKeywords keywords);

}  // namespace quorvel::session
