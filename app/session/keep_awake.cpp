/*
 * Runs a health-polling loop as a detached task and hands its one outcome to however many callers
 * wait for it. start_keep_awake resolves the session, settles the settings and spawns the loop.
 * From then on the loop and its handles meet only in the shared state: the stop signal goes in,
 * the stored outcome and the done signal come out.
 */
#include "app/session/keep_awake.hpp"

#include <utility>
#include <vector>

#include "app/runtime/race.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::session {
namespace {

using keepalive::KeepAwakeEnd;

Duration shorter(Duration a, Duration b) { return a < b ? a : b; }

// An absent value stays absent rather than becoming zero, so callers can still apply their own
// default or wait without limit.
Result<std::optional<Duration>> optional_seconds(std::optional<double> seconds) {
  if (!seconds) return std::optional<Duration>{};
  QV_TRY(converted, seconds_to_duration(*seconds));
  return std::optional<Duration>(converted);
}

}  // namespace

void KeepAwakeState::finish(Result<KeepAwakeReport> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    if (outcome.ok()) {
      outcome_.emplace(std::move(outcome));
    } else {
      outcome_.emplace(Error(outcome.error().kind(), outcome.error().message()));
    }
  }
  // Raised only after the outcome is stored: keep_awake_outcome reads it as soon as this signal
  // wakes it and panics if there is none.
  done_->raise();
}

std::optional<Result<KeepAwakeReport>> KeepAwakeState::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

// Each return path calls finish first, a rejected setting included, because waiters sleep until
// the done signal is raised.
rt::Task<void> keep_awake_loop(KeepAwakeSettings settings, std::shared_ptr<KeepAwakeState> state, HealthPoll poll,
                               std::shared_ptr<Clock> clock, std::optional<SandboxWatch> watch) {
  const Duration start = clock->elapsed();
  if (auto ok = keepalive::check_settings(settings); !ok) {
    state->finish(std::move(ok).error());
    co_return;
  }
  // A poll or a sleep races against these signals, so a stop request or a sandbox release cuts
  // either one short.
  std::vector<std::shared_ptr<rt::Signal>> enders{state->stop_signal()};
  if (watch) enders.push_back(watch->released);
  auto sandbox_let_go = [&watch] { return watch && (watch->released->raised() || !watch->still_running()); };
  // Why a wait or a poll was cut short: the stop request first.
  auto interrupted = [&state] {
    return state->stop_signal()->raised() ? KeepAwakeEnd::Stopped : KeepAwakeEnd::NotRunning;
  };

  KeepAwakeReport report;
  // Counts failures in a row, as a good poll resets it. With 3 tolerated, three retryable failures
  // are each followed by a short pause and the fourth ends the loop with its error.
  std::uint32_t failures = 0;
  std::optional<Error> failed;
  for (;;) {
    if (state->stop_signal()->raised()) {
      report.end = KeepAwakeEnd::Stopped;
      break;
    }
    if (sandbox_let_go()) {
      report.end = KeepAwakeEnd::NotRunning;
      break;
    }
    // The poll is the first racer here, so an empty result means a signal won. In the sleep below
    // the signals come first, so there a value means the interruption.
    auto polling = rt::race_timer(poll(), rt::any_raised(enders));
    auto polled = co_await polling;
    if (!polled) {
      report.end = interrupted();
      break;
    }
    Duration wait = settings.interval;
    if (polled->ok()) {
      ++report.polls;
      failures = 0;
      report.last_busy = polled->value().busy;
      if (settings.while_busy && !polled->value().busy) {
        report.end = KeepAwakeEnd::Idle;
        break;
      }
    } else if (polled->error().kind() == ErrorKind::Retryable && failures < settings.tolerated_errors) {
      ++failures;
      wait = keepalive::kRetryPause;
    } else {
      failed = std::move(*polled).error();
      break;
    }
    if (settings.max_duration) {
      const Duration gone = clock->elapsed() - start;
      if (gone >= *settings.max_duration) {
        report.end = KeepAwakeEnd::Elapsed;
        break;
      }
      // Keeps the sleep from overrunning the limit: with a 50 s maximum, 45 s gone and a 20 s
      // interval, it waits 5 s. The check above guarantees that the remainder is positive.
      wait = shorter(wait, *settings.max_duration - gone);
    }
    auto waiting = rt::race_timer(rt::any_raised(enders), clock->sleep(wait));
    auto woken = co_await waiting;
    if (woken) {
      report.end = interrupted();
      break;
    }
    // Checked again after the sleep, so reaching the limit ends the loop without one more poll.
    if (settings.max_duration && clock->elapsed() - start >= *settings.max_duration) {
      report.end = KeepAwakeEnd::Elapsed;
      break;
    }
  }
  // A failure replaces the report, so the polls counted until then are not passed on.
  if (failed) {
    state->finish(std::move(*failed));
    co_return;
  }
  report.elapsed_sec = (clock->elapsed() - start).as_secs_f64();
  state->finish(std::move(report));
}

rt::Task<Result<KeepAwakeReport>> keep_awake_outcome(std::shared_ptr<KeepAwakeState> state) {
  auto waiting = rt::any_raised({state->done_signal()});
  co_await waiting;
  std::optional<Result<KeepAwakeReport>> outcome = state->outcome();
  if (!outcome) throw Panic("the task records its outcome before signalling done");
  co_return std::move(*outcome);
}

rt::Task<Result<std::optional<KeepAwakeReport>>> keep_awake_wait_for(std::shared_ptr<KeepAwakeState> state,
                                                                     std::optional<double> timeout_seconds,
                                                                     std::shared_ptr<Clock> clock) {
  QV_CO_TRY(timeout, optional_seconds(timeout_seconds));
  // An ended loop answers at once, however short the timeout.
  std::optional<Result<KeepAwakeReport>> outcome = state->outcome();
  if (!outcome && !timeout) {
    auto waiting = keep_awake_outcome(std::move(state));
    outcome = co_await waiting;
  } else if (!outcome) {
    // The timeout gives up only this waiter. The loop is a separate task that keeps running, and a
    // later call can still collect its outcome.
    auto racing = rt::race_timer(keep_awake_outcome(std::move(state)), clock->sleep(*timeout));
    outcome = co_await racing;
  }
  if (!outcome) co_return std::optional<KeepAwakeReport>{};
  if (!outcome->ok()) co_return std::move(*outcome).error();
  co_return std::optional<KeepAwakeReport>(std::move(*outcome).value());
}

rt::Task<Result<KeepAwakeStarted>> start_keep_awake(HeldSession holder, KeepAwakeKeywords keywords) {
  // The numbers are converted before the session is resolved, so a bad keyword fails without
  // taking the session lock.
  QV_CO_TRY(interval, optional_seconds(keywords.interval));
  QV_CO_TRY(max_duration, optional_seconds(keywords.max_duration));
  QV_CO_TRY(idle_window, optional_seconds(keywords.idle_window));

  auto resolving = resolve_keep_awake(std::move(holder));
  QV_CO_TRY(held, co_await resolving);

  KeepAwakeSettings settings;
  settings.idle_window = idle_window.value_or(held.idle_window.value_or(keepalive::kDefaultIdleWindow));
  // Derived from the window chosen just above, so the window has to be settled first: a 30 s
  // window gives a 10 s interval.
  settings.interval = interval.value_or(keepalive::default_interval(settings.idle_window));
  settings.max_duration = max_duration;
  settings.tolerated_errors = keywords.tolerated_errors.value_or(keepalive::kDefaultToleratedErrors);
  settings.while_busy = keywords.while_busy;
  QV_CO_CHECK(keepalive::check_settings(settings));

  rt::Executor* executor = rt::current_executor();
  if (executor == nullptr) throw Panic("a keep-awake loop needs a runtime: no executor runs on this thread");
  auto state = std::make_shared<KeepAwakeState>();
  std::shared_ptr<Clock> clock = held.session.clock();
  // The poll keeps its own copy of the session resolved now; it does not go back to the holder on
  // later rounds.
  HealthPoll poll = [session = held.session] { return health(session); };
  // Detached, so dropping the returned handles does not stop the loop; its own reference keeps the
  // state alive until it finishes.
  rt::spawn(*executor, keep_awake_loop(settings, state, std::move(poll), clock, std::move(held.watch)),
            /*abort_on_drop=*/false)
      .detach();
  co_return KeepAwakeStarted{std::move(state), std::move(clock)};
}

}  // namespace quorvel::session
