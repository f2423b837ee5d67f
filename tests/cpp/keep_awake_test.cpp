// The keep-awake loop against scripted polls and a clock that moves only
// while the loop sleeps; its settings rules; the hand-off of its outcome.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/keep_awake.hpp"
#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"
#include "domain/keepalive/keep_awake.hpp"

namespace quorvel::session {
namespace {

using keepalive::KeepAwakeEnd;
using testing::SteppingClock;

// Scales before truncating to whole nanoseconds, so fractions survive: 0.5 becomes 500000000.
Duration secs(double s) { return Duration::from_chrono(std::chrono::nanoseconds(static_cast<long long>(s * 1e9))); }

// One scripted poll answer: busy or not, or a failure.
struct Answer {
  // Exactly one of the two fields is to be set. The poll looks at error first and otherwise
  // dereferences busy, so an Answer with neither would be undefined behaviour.
  std::optional<bool> busy;  // none: fail with `error`
  std::optional<Error> error;
};
Answer busy(bool b) { return {b, std::nullopt}; }
Answer failing(ErrorKind kind, std::string message) { return {std::nullopt, Error(kind, std::move(message))}; }

// Holds what a test steers or inspects around one run. The callbacks capture this, which works
// because loop drives the coroutine to its end before returning.
struct Loop {
  std::shared_ptr<KeepAwakeState> state = std::make_shared<KeepAwakeState>();
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<rt::Signal> released = std::make_shared<rt::Signal>();
  bool vm_running = true;
  int polls_sent = 0;

  // Runs the loop to its end; `answers` are given in order, the last repeats.
  // `on_poll(n)` runs as poll n (from 1) is sent.
  Result<KeepAwakeReport> loop(KeepAwakeSettings settings, std::vector<Answer> answers, bool through_sandbox = false,
                               std::function<void(int)> on_poll = {}) {
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
    // closure must outlive each task it hands out.
    HealthPoll poll = [this, answers, on_poll]() -> rt::Task<Result<Health>> {
      const int n = ++polls_sent;
      if (on_poll) on_poll(n);
      // Poll n takes entry n - 1, clamped to the final one: with two answers, poll 5 takes index
      // 1. At least one answer is required, or size() - 1 wraps round.
      const Answer& a = answers[std::min<std::size_t>(static_cast<std::size_t>(n - 1), answers.size() - 1)];
      if (a.error) co_return *a.error;
      Health h;
      h.busy = *a.busy;
      co_return h;
    };
    std::optional<SandboxWatch> watch;
    if (through_sandbox) watch = SandboxWatch{[this] { return vm_running; }, released};
    // The loop must finish first, because its report is then read through the shared state and not
    // from this call.
    core::block_on(keep_awake_loop(settings, state, std::move(poll), clock, std::move(watch))).take();
    EXPECT_FALSE(state->running());
    return core::block_on(keep_awake_outcome(state)).take();
  }
};

KeepAwakeSettings settings(double interval, std::optional<double> max = std::nullopt, bool while_busy = false,
                           std::uint32_t tolerated = 3) {
  KeepAwakeSettings s;
  s.interval = secs(interval);
  s.idle_window = Duration::from_secs(600);
  if (max) s.max_duration = secs(*max);
  s.tolerated_errors = tolerated;
  s.while_busy = while_busy;
  return s;
}

std::vector<double> sleeps(const SteppingClock& clock) {
  std::vector<double> out;
  for (Duration d : clock.sleeps) out.push_back(d.as_secs_f64());
  return out;
}

TEST(KeepAwakeLoop, EndsAndPollsAsItsSettingsSay) {
  struct Case {
    std::string label;
    KeepAwakeSettings settings;
    std::vector<Answer> answers;
    KeepAwakeEnd end;
    // Counts answered polls and leaves out failed ones, so three failures and one answer give 1.
    std::uint64_t polls;
    std::optional<bool> last_busy;
    std::vector<double> sleeps;
  };
  const auto unavailable = failing(ErrorKind::Retryable, "GET /v1/health -> 503: unavailable");
  // A failure is retried after 1 s instead of the full interval, and the last sleep is cut to what
  // remains of max_duration: 45 - 40 leaves 5. In the final row, answers arrive at 3, 26, 46, 66
  // and 86 s, making 5 polls with 14 s left of the 100. Its six failures fit a limit of 3 because
  // the answer at 3 s resets the count.
  const Case cases[] = {
      {"idle at the first poll", settings(20, std::nullopt, true), {busy(false)}, KeepAwakeEnd::Idle, 1, false, {}},
      {"busy, then idle", settings(20, std::nullopt, true), {busy(true), busy(true), busy(false)}, KeepAwakeEnd::Idle,
       3, false, {20, 20}},
      {"polls at 0, 20 and 40 and ends at 45", settings(20, 45), {busy(true)}, KeepAwakeEnd::Elapsed, 3, true,
       {20, 20, 5}},
      {"three tolerated failures, then an answer", settings(20, std::nullopt, true),
       {unavailable, unavailable, unavailable, busy(false)}, KeepAwakeEnd::Idle, 1, false, {1, 1, 1}},
      {"a failure count starts again after an answer", settings(20, 100),
       {unavailable, unavailable, unavailable, busy(true), unavailable, unavailable, unavailable, busy(true)},
       KeepAwakeEnd::Elapsed, 5, true, {1, 1, 1, 20, 1, 1, 1, 20, 20, 20, 14}},
  };
  for (const Case& c : cases) {
    Loop run;
    auto outcome = run.loop(c.settings, c.answers);
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.error().message();
    EXPECT_EQ(outcome->end, c.end) << c.label;
    EXPECT_EQ(outcome->polls, c.polls) << c.label;
    EXPECT_EQ(outcome->last_busy, c.last_busy) << c.label;
    EXPECT_EQ(sleeps(*run.clock), c.sleeps) << c.label;
    double total = 0;
    for (double s : c.sleeps) total += s;
    EXPECT_DOUBLE_EQ(outcome->elapsed_sec, total) << c.label;
  }
}

TEST(KeepAwakeLoop, FailuresThatEndIt) {
  struct Case {
    std::string label;
    std::uint32_t tolerated;
    std::vector<Answer> answers;
    // Unlike the report's polls, this includes failures: 3 tolerated ones plus the one that ends
    // the loop make 4.
    int polls_sent;
    ErrorKind kind;
    std::string message;
  };
  const auto unavailable = failing(ErrorKind::Retryable, "GET /v1/health -> 503: unavailable");
  // The tolerated count covers retryable failures. A Credentials or Protocol error ends the loop
  // on first sight even with 3 allowed.
  const Case cases[] = {
      {"a fourth retryable failure in a row", 3, {unavailable}, 4, ErrorKind::Retryable,
       "GET /v1/health -> 503: unavailable"},
      {"none tolerated", 0, {unavailable}, 1, ErrorKind::Retryable, "GET /v1/health -> 503: unavailable"},
      {"a refused token at once", 3, {busy(true), failing(ErrorKind::Credentials, "GET /v1/health -> 401")}, 2,
       ErrorKind::Credentials, "GET /v1/health -> 401"},
      {"an unreadable reply at once", 3, {failing(ErrorKind::Protocol, "undecodable")}, 1, ErrorKind::Protocol,
       "undecodable"},
  };
  for (const Case& c : cases) {
    Loop run;
    // With no max duration and while_busy off, a failure is the one thing that can end these runs.
    auto outcome = run.loop(settings(20, std::nullopt, false, c.tolerated), c.answers);
    ASSERT_FALSE(outcome.ok()) << c.label;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.label;
    EXPECT_EQ(outcome.error().message(), c.message) << c.label;
    EXPECT_EQ(run.polls_sent, c.polls_sent) << c.label;
  }
}

TEST(KeepAwakeLoop, AFailureKeepsOnlyItsKindAndMessage) {
  Loop run;
  Error refused(ErrorKind::Credentials, "GET /v1/health -> 401");
  // Both extras are attached so that their absence from the outcome shows they were dropped and
  // not merely never set.
  refused.with_wire_kind(WireKind::Unauthorized);
  refused.with_source(Error(ErrorKind::Unexpected, "cause"));
  auto outcome = run.loop(settings(20), {Answer{std::nullopt, refused}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().wire_kind(), std::nullopt);
  EXPECT_EQ(outcome.error().source(), nullptr);
  // Every later reader sees the same outcome.
  auto again = core::block_on(keep_awake_wait_for(run.state, std::nullopt, run.clock)).take();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "GET /v1/health -> 401");
}

TEST(KeepAwakeLoop, TheSandboxAndTheStopEndItBeforeTheNextPoll) {
  struct Case {
    std::string label;
    // The change is made before poll n gets its answer, so that poll still counts in polls_sent,
    // but poll n + 1 must not be sent.
    std::function<void(Loop&, int)> at_poll;  // runs as poll n is sent
    KeepAwakeEnd end;
    int polls_sent;
  };
  const Case cases[] = {
      {"a suspend begins during the second poll", [](Loop& r, int n) { if (n == 2) r.released->raise(); },
       KeepAwakeEnd::NotRunning, 2},
      {"the lifecycle leaves RUNNING", [](Loop& r, int n) { if (n == 3) r.vm_running = false; },
       KeepAwakeEnd::NotRunning, 3},
      {"asked to stop", [](Loop& r, int n) { if (n == 2) r.state->request_stop(); }, KeepAwakeEnd::Stopped, 2},
  };
  for (const Case& c : cases) {
    Loop run;
    // The 1000 s limit keeps a missed condition from looping forever: the run would end as Elapsed
    // and fail the comparison.
    auto outcome = run.loop(settings(20, 1000), {busy(true)}, /*through_sandbox=*/true,
                            [&run, &c](int n) { c.at_poll(run, n); });
    ASSERT_TRUE(outcome.ok()) << c.label;
    EXPECT_EQ(outcome->end, c.end) << c.label;
    EXPECT_EQ(run.polls_sent, c.polls_sent) << c.label;
  }
  // A signal raised before the start prevents even the first poll, so the report counts zero.
  Loop released_first;
  released_first.released->raise();
  auto outcome = released_first.loop(settings(20), {busy(true)}, true);
  EXPECT_EQ(outcome->end, KeepAwakeEnd::NotRunning);
  EXPECT_EQ(outcome->polls, 0u);
  EXPECT_EQ(released_first.polls_sent, 0);
}

TEST(KeepAwakeLoop, AStopIsSentOnceAndAStoppedLoopKeepsItsReport) {
  Loop run;
  // The call that makes the request returns true and a repeat returns false. The state keeps the
  // request, so a loop started afterwards ends before its first poll.
  EXPECT_TRUE(run.state->request_stop());
  EXPECT_FALSE(run.state->request_stop());
  auto outcome = run.loop(settings(20), {busy(true)});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (KeepAwakeReport{KeepAwakeEnd::Stopped, 0, std::nullopt, 0}));
  EXPECT_EQ(run.polls_sent, 0);
  // The loop has already ended, so this wait yields the stored report and not an empty optional.
  auto later = core::block_on(keep_awake_wait_for(run.state, 5.0, run.clock)).take();
  EXPECT_EQ(later.value(), std::optional<KeepAwakeReport>(*outcome));
}

TEST(KeepAwakeSettingsCheck, RulesInOrder) {
  struct Case {
    double interval, window;
    std::optional<double> max;
    std::string message;  // empty: accepted
  };
  // The first broken rule decides the message: window at least 60 s, interval at least 1 s,
  // interval at most half the window, then a positive max. An interval of 0.5 with a window of 30
  // breaks two and reports the window. Exactly 30 of 60 is accepted.
  const Case cases[] = {
      {20, 59.5, std::nullopt, "idle window 59.5s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"},
      {0.5, 30, std::nullopt, "idle window 30s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"},
      {0.5, 60, std::nullopt, "keepalive interval 0.5s is below 1s"},
      {0, 60, 0.0, "keepalive interval 0s is below 1s"},
      {30.5, 60, std::nullopt,
       "keepalive interval 30.5s exceeds half the 60s idle window, so one missed poll could let the VM suspend; pass "
       "a shorter interval or the VM's actual window"},
      {30, 60, 0.0, "keepalive max duration must be positive"},
      {30, 60, std::nullopt, ""},
      {1, 60, 0.001, ""},
  };
  for (const Case& c : cases) {
    KeepAwakeSettings s;
    s.interval = secs(c.interval);
    s.idle_window = secs(c.window);
    if (c.max) s.max_duration = secs(*c.max);
    auto checked = keepalive::check_settings(s);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.ok()) << c.interval;
    } else {
      ASSERT_FALSE(checked.ok()) << c.message;
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
  // The results fit a third of the window capped at 20 s: 45 gives 15, while 600 gives 20 and not
  // 200. A window of 45 gets a default here although check_settings would refuse it.
  EXPECT_EQ(keepalive::default_interval(Duration::from_secs(60)), Duration::from_secs(20));
  EXPECT_EQ(keepalive::default_interval(Duration::from_secs(600)), Duration::from_secs(20));
  EXPECT_EQ(keepalive::default_interval(Duration::from_secs(45)), Duration::from_secs(15));
}

TEST(KeepAwakeReport, Repr) {
  // The time is shown with one decimal, 12.34 as 12.3 and 0 as 0.0. An empty last_busy prints as
  // None, which keeps it distinct from a false answer.
  keepalive::KeepAwakeReport r{KeepAwakeEnd::NotRunning, 2, true, 12.34};
  EXPECT_EQ(r.repr(), "KeepAwakeReport(end=\"not-running\", polls=2, last_busy=Some(true), elapsed_sec=12.3)");
  r = {KeepAwakeEnd::Stopped, 0, std::nullopt, 0};
  EXPECT_EQ(r.repr(), "KeepAwakeReport(end=\"stopped\", polls=0, last_busy=None, elapsed_sec=0.0)");
}

}  // namespace
}  // namespace quorvel::session
