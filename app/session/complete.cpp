#include "app/session/complete.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/runtime/race.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::session::complete {
namespace {

constexpr Duration kRetryPause = Duration::from_secs(1);

enum class FollowEnd { Exited, SinkStopped, Ended };

// Follows the stream to its exit event, handing output to the sink and
// recording the ranges it never saw in `skipped`. Errors and cuts of the
// stream only end the following: the record is collected by waiting instead.
// Owns its inputs: it runs as a task of its own.
rt::Task<FollowEnd> follow(ExecFollower follower, std::shared_ptr<OutputSink> sink,
                           std::shared_ptr<GapLog> skipped) {
  for (;;) {
    auto stepping = follower.next();
    auto item = co_await stepping;
    if (!item || !item->ok()) co_return FollowEnd::Ended;
    exec::ExecEvent& event = item->value();
    if (auto* output = std::get_if<exec::OutputEvent>(&event)) {
      if (!sink) continue;
      auto delivering = sink->deliver(std::move(*output));
      const bool more = co_await delivering;
      if (!more) co_return FollowEnd::SinkStopped;
      continue;
    }
    if (std::holds_alternative<exec::ExitEvent>(event)) co_return FollowEnd::Exited;
    // A gap never reaches the sink, and the acknowledgment still carries the
    // whole capture; the result names it for a sink that keeps a log.
    if (auto* gap = std::get_if<exec::GapEvent>(&event); gap && sink)
      skipped->add(exec::OutputGap{gap->from, gap->to, std::nullopt});
  }
}

bool may_have_landed(const Error& e) { return e.kind() == ErrorKind::Retryable; }

exec::ExecResult with_skipped_note(exec::ExecResult result, const GapLog& skipped) {
  if (auto note = exec::skipped_output_note(skipped.snapshot())) result.notes.push_back(std::move(*note));
  return result;
}

}  // namespace

Result<RunOptions> run_to_completion_options(std::optional<double> timeout_sec,
                                             std::optional<double> client_grace_sec) {
  RunOptions options;
  if (client_grace_sec) {
    QV_TRY(grace, seconds_to_duration(*client_grace_sec));
    options.grace = grace;
  }
  if (timeout_sec) {
    QV_TRY(budget, seconds_to_duration(*timeout_sec));
    options.client_deadline = budget + options.grace;
  }
  options.stream.error_on_gap = false;
  return options;
}

rt::Task<Result<exec::PollResponse>> collect_before(ExecRef ref, Duration deadline, CollectState& state) {
  std::shared_ptr<Clock> clock = ref.session.clock();
  for (;;) {
    auto waiting = exec_wait(ref, time_left(*clock, deadline));
    auto waited = co_await waiting;
    std::optional<Error> failure;
    if (waited.ok()) {
      if (waited.value().phase == exec::ExecPhase::Acked) co_return waited;
      auto acking = exec_ack(ref, request_window(ref.session, deadline));
      auto acked = co_await acking;
      if (acked.ok()) co_return acked;
      if (may_have_landed(acked.error())) state.ack_unanswered = true;
      failure = std::move(acked).error();
    } else {
      failure = std::move(waited).error();
    }
    if (failure->kind() != ErrorKind::Retryable || failure->wire_kind() == WireKind::ExecTimeout)
      co_return std::move(*failure);
    const Duration left = time_left(*clock, deadline);
    if (left == Duration{}) {
      Error e(ErrorKind::Timeout, "exec " + ref.exec_id +
                                      " was not acknowledged before the deadline; the last attempt failed: " +
                                      failure->message());
      e.with_wire_kind(WireKind::ExecTimeout);
      co_return e;
    }
    auto pausing = clock->sleep(std::min(left, kRetryPause));
    co_await pausing;
  }
}

rt::Task<Result<exec::ExecResult>> drive(ExecRef ref, RunOptions options, std::shared_ptr<OutputSink> sink) {
  std::shared_ptr<Clock> clock = ref.session.clock();
  const Duration deadline = deadline_after(*clock, options.client_deadline);
  CollectState state;
  auto skipped = std::make_shared<GapLog>();

  // Follow the output, racing every wait (for the stream and for the sink)
  // against the client deadline.
  auto following = rt::race_timer(follow(ExecFollower(ref.session, ref.exec_id, options.stream), sink, skipped),
                                  clock->sleep(time_left(*clock, deadline)));
  auto followed = co_await following;
  bool deadline_passed = !followed;
  if (followed && *followed == FollowEnd::Exited) {
    auto acking = exec_ack(ref, request_window(ref.session, deadline));
    auto acked = co_await acking;
    if (acked.ok() && acked.value().phase != exec::ExecPhase::Running && acked.value().outcome)
      co_return with_skipped_note(exec::result_notes(acked.value()), *skipped);
    if (!acked.ok() && may_have_landed(acked.error())) state.ack_unanswered = true;
  }

  if (!deadline_passed) {
    auto collecting = collect_before(ref, deadline, state);
    auto collected = co_await collecting;
    if (collected.ok())
      co_return with_skipped_note(exec::result_notes(collected.value(), std::nullopt, state.ack_unanswered), *skipped);
    if (collected.error().wire_kind() != WireKind::ExecTimeout) co_return std::move(collected).error();
  }

  // The client deadline has passed: kill the group, then one more collection
  // within the grace. The kill counts against the grace too, so a daemon that
  // stopped answering cannot stretch it.
  const Duration grace_deadline = deadline_after(*clock, options.grace);
  exec::KillOutcome kill;
  auto killing = exec_kill(ref, request_window(ref.session, grace_deadline));
  auto killed = co_await killing;
  if (!killed.ok()) {
    kill = exec::KillOutcome{exec::KillOutcome::Kind::Failed, killed.error().message()};
  } else if (!killed.value()) {
    kill = exec::KillOutcome{exec::KillOutcome::Kind::AlreadyExited, {}};
  }
  auto collecting = collect_before(ref, grace_deadline, state);
  auto collected = co_await collecting;
  if (collected.ok())
    co_return with_skipped_note(
        exec::result_notes(collected.value(), exec::ClientDeadline{options.client_deadline, kill, std::nullopt},
                           state.ack_unanswered),
        *skipped);
  exec::PollResponse made_up{ref.exec_id, exec::ExecPhase::Running, std::nullopt};
  co_return with_skipped_note(
      exec::result_notes(made_up, exec::ClientDeadline{options.client_deadline, kill, collected.error().message()}),
      *skipped);
}

}  // namespace quorvel::session::complete
