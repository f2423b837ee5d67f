/*
 * Turns caller keywords into checked options and carries each exec operation from a held session
 * to one result. Coroutines that take a Result parameter unwrap it before the session is resolved,
 * so a refused option ends the call before anything is started. Then the session is resolved, the
 * calls of exec.hpp run on it, and record reads pass through as_result to gain their notes.
 * spawn_exec and follow_events instead leave a detached pump running that feeds the channels whose
 * receiving ends the caller gets.
 */
#include "app/session/exec_calls.hpp"

#include <utility>

#include "app/session/constants.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::session {
namespace {

// Resolves the held session, then runs `op`'s task on it.
template <class T, class Op>
rt::Task<Result<T>> on_session(HeldSession holder, Op op) {
  // `holder` is a by-value parameter, so it lives in this coroutine's frame and stays valid while
  // resolve is suspended.
  auto resolving = resolve(holder);
  QV_CO_TRY(resolved, co_await resolving);
  // `op` is called exactly once; kill_exec relies on that, because its lambda moves the captured
  // id out.
  auto running = op(std::move(resolved));
  auto result = co_await running;
  co_return result;
}

}  // namespace

Result<exec::ExecOptions> exec_options(StartKeywords k, ExecIdSource ids) {
  // Only the check matters here: the converted duration is dropped and the caller's seconds are
  // stored unchanged further down.
  if (k.timeout_sec) {
    QV_CHECK(seconds_to_duration(*k.timeout_sec, " (timeout_sec)"));
  }
  std::vector<std::string> argv;
  if (auto* list = std::get_if<std::vector<std::string>>(&k.command.value)) {
    argv = std::move(*list);
  } else {
    // A string is not split on spaces: "ls -l" becomes the single entry {"ls -l"}.
    argv.push_back(std::move(std::get<std::string>(k.command.value)));
  }
  // The clock and the entropy source are touched only when the caller gave no id.
  std::string id = k.exec_id ? std::move(*k.exec_id) : new_exec_id(ids.clock.unix_now(), ids.entropy);
  exec::ExecOptions options(std::move(id), std::move(argv));
  // shell and env are assigned only when given, so the defaults of ExecOptions survive; cwd, user
  // and group are optional there too and carry "none" across.
  if (k.shell) options.shell = std::move(*k.shell);
  options.cwd = std::move(k.cwd);
  if (k.env) options.env = std::move(*k.env);
  options.user = std::move(k.user);
  options.group = std::move(k.group);
  options.timeout_sec = k.timeout_sec;
  options.open_stdin = k.open_stdin;
  options.reap_group_on_exit = k.reap_group_on_exit;
  options.poweroff_on_exit = k.poweroff_on_exit;
  options.inherit_image_env = k.inherit_image_env;
  return options;
}

Result<ExecStreamOptions> stream_options(std::optional<std::uint64_t> offset, std::optional<bool> reconnect,
                                         std::optional<std::uint32_t> max_reconnects,
                                         std::optional<double> idle_timeout) {
  ExecStreamOptions options;
  // value_or replaces only a missing value, so an explicit 0 or false is kept. With max_reconnects
  // 0, for example, the first drop already exceeds the limit. Fields not set here keep the
  // defaults of ExecStreamOptions.
  options.offset = offset.value_or(0);
  options.reconnect = reconnect.value_or(true);
  options.max_reconnects = max_reconnects.value_or(20);
  if (idle_timeout) {
    QV_TRY(idle, seconds_to_duration(*idle_timeout));
    options.idle_timeout = idle;
  }
  return options;
}

// The comparison is exact, so "Event" is refused.
Result<GapPolicy> gap_policy(const std::optional<std::string>& text) {
  if (!text || *text == "error") return GapPolicy::Error;
  if (*text == "event") return GapPolicy::Event;
  return Error::invalid_arg("gap policy " + quote(*text) + " is not one of \"error\" or \"event\"");
}

Result<Duration> wait_timeout(std::optional<double> seconds) {
  return seconds_to_duration(seconds.value_or(kDefaultExecWaitSeconds));
}

rt::Task<Result<ExecRef>> start_exec(HeldSession holder, Result<exec::ExecOptions> options) {
  // Unwrapped before resolve, so refused options never touch the session.
  QV_CO_TRY(checked, std::move(options));
  auto resolving = resolve(holder);
  QV_CO_TRY(resolved, co_await resolving);
  Session s = std::move(resolved);
  // The session is passed as a copy because the returned handle needs it as well.
  auto starting = exec_start(s, std::move(checked));
  QV_CO_TRY(started, co_await starting);
  // The handle carries the id from the daemon's answer, not the one in the options.
  co_return ExecRef{std::move(s), std::move(started.exec_id)};
}

// A failed read passes through with its error unchanged; notes are made only from a record that
// was read.
rt::Task<Result<exec::ExecResult>> as_result(rt::Task<Result<exec::PollResponse>> reading) {
  QV_CO_TRY(read, co_await reading);
  co_return exec::result_notes(read);
}

rt::Task<Result<exec::ExecResult>> poll_result(ExecRef ref) { return as_result(exec_get(std::move(ref))); }

rt::Task<Result<exec::ExecResult>> ack_result(ExecRef ref) { return as_result(exec_ack(std::move(ref))); }

// The limit is converted before either waiting task is created, so bad seconds are refused without
// reading the record.
rt::Task<Result<exec::ExecResult>> wait_for(ExecRef ref, std::optional<double> seconds, bool and_ack) {
  QV_CO_TRY(timeout, wait_timeout(seconds));
  auto waiting = and_ack ? exec_wait_and_ack(std::move(ref), timeout) : exec_wait(std::move(ref), timeout);
  auto converting = as_result(std::move(waiting));
  auto result = co_await converting;
  co_return result;
}

rt::Task<Result<exec::ExecResult>> run_sync(HeldSession holder, std::optional<double> timeout,
                                            Result<exec::ExecOptions> options) {
  QV_CO_TRY(wait, wait_timeout(timeout));
  QV_CO_TRY(checked, std::move(options));
  auto resolving = resolve(holder);
  QV_CO_TRY(resolved, co_await resolving);
  auto running = exec_run(std::move(resolved), std::move(checked), wait);
  auto converting = as_result(std::move(running));
  auto result = co_await converting;
  co_return result;
}

// Both Results are unwrapped before the start. Were the run options checked afterwards, a refusal
// would leave a started exec that nothing drives.
rt::Task<Result<exec::ExecResult>> run_to_completion(HeldSession holder, Result<exec::ExecOptions> options,
                                                     Result<complete::RunOptions> run,
                                                     std::shared_ptr<complete::OutputSink> sink) {
  QV_CO_TRY(checked, std::move(options));
  QV_CO_TRY(settings, std::move(run));
  auto starting = start_exec(std::move(holder), std::move(checked));
  QV_CO_TRY(started, co_await starting);
  auto driving = complete::drive(std::move(started), std::move(settings), std::move(sink));
  auto driven = co_await driving;
  co_return driven;
}

rt::Task<Result<SpawnedExec>> spawn_exec(HeldSession holder, Result<GapPolicy> policy,
                                         Result<ExecStreamOptions> follow, Result<exec::ExecOptions> options) {
  // Checked ahead of start_exec for the same reason: a bad policy or follower setting must not
  // leave an exec running without a pump.
  QV_CO_TRY(gap_policy, std::move(policy));
  QV_CO_TRY(stream_options, std::move(follow));
  auto starting = start_exec(std::move(holder), std::move(options));
  QV_CO_TRY(started, co_await starting);
  ExecRef ref = std::move(started);
  auto [out_tx, out_rx] = rt::channel<ChunkItem>(kPumpChannelCapacity);
  auto [err_tx, err_rx] = rt::channel<ChunkItem>(kPumpChannelCapacity);
  auto gaps = std::make_shared<GapLog>();
  ExecStreamOptions settings = std::move(stream_options);
  // Gaps must reach pump_split as events, since it applies the policy and writes its own error.
  // With this set to true the follower would end the stream first, even under GapPolicy::Event.
  settings.error_on_gap = false;
  // The pump is detached and outlives this coroutine. The follower gets its own session and id, so
  // `ref` can still be moved into the result.
  rt::spawn(pump_split(ExecFollower(ref.session, ref.exec_id, settings), gap_policy, gaps, std::move(out_tx),
                       std::move(err_tx)),
            /*abort_on_drop=*/false)
      .detach();
  co_return SpawnedExec{std::move(ref), std::move(out_rx), std::move(err_rx), std::move(gaps)};
}

rt::Receiver<EventItem> follow_events(rt::Executor& executor, const ExecRef& ref, ExecStreamOptions options) {
  auto [sender, receiver] = rt::channel<EventItem>(kPumpChannelCapacity);
  // This is a plain function, not a coroutine, so the executor to run on has to be named.
  rt::spawn(executor, pump_events(ExecFollower(ref.session, ref.exec_id, std::move(options)), std::move(sender)),
            /*abort_on_drop=*/false)
      .detach();
  // A structured binding is not moved implicitly on return, so the std::move is needed.
  return std::move(receiver);
}

rt::Task<Result<ExecRef>> address_exec(HeldSession holder, std::string exec_id) {
  auto resolving = resolve(holder);
  QV_CO_TRY(resolved, co_await resolving);
  // The id is taken as given; the daemon is not asked whether it exists.
  co_return ExecRef{std::move(resolved), std::move(exec_id)};
}

rt::Task<Result<bool>> kill_exec(HeldSession holder, std::string exec_id) {
  return on_session<bool>(std::move(holder), [exec_id = std::move(exec_id)](Session s) mutable {
    return exec_kill(ExecRef{std::move(s), std::move(exec_id)});
  });
}

rt::Task<Result<std::vector<exec::ProcGroup>>> list_procs(HeldSession holder) {
  return on_session<std::vector<exec::ProcGroup>>(std::move(holder), [](Session s) { return procs(std::move(s)); });
}

rt::Task<Result<Health>> health_of(HeldSession holder) {
  return on_session<Health>(std::move(holder), [](Session s) { return health(std::move(s)); });
}

rt::Task<Result<Health>> wait_until_ready(HeldSession holder, std::optional<double> timeout_seconds) {
  // The limit is checked before the session is resolved, like the other waits.
  QV_CO_TRY(timeout, seconds_to_duration(timeout_seconds.value_or(kDefaultReadyTimeoutSeconds)));
  auto resolving = resolve(holder);
  QV_CO_TRY(resolved, co_await resolving);
  auto waiting = daemon_bootstrap_wait(std::move(resolved), timeout);
  auto ready = co_await waiting;
  co_return ready;
}

}  // namespace quorvel::session
