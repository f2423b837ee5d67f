/*
 * Each call converts its arguments where it has any, awaits the matching shared-handle operation
 * and reshapes the outcome into a held session, a state string or a report. An error from the
 * conversion or the operation ends the coroutine at once, so a held session comes back only after
 * the operation has succeeded. The sandbox handle is copied into the operation because the calls
 * that return a session need it again afterwards.
 */
#include "app/sandbox/sandbox_calls.hpp"

#include <utility>

#include "app/sandbox/operations.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::sandbox {

// An absent number, map or list leaves the RunOptions member at its own default, while an absent
// string is passed on as absent. Fails on a refused ready timeout or logging configuration, before
// anything is launched.
Result<RunOptions> run_options(RunKeywords a) {
  RunOptions o;
  o.image_identifier = std::move(a.image_identifier);
  o.image_version = std::move(a.image_version);
  o.execution_role_arn = std::move(a.execution_role_arn);
  o.agent_token = std::move(a.agent_token);
  o.client_token = std::move(a.client_token);
  if (a.launch_env) o.launch_env = std::move(*a.launch_env);
  o.identity = a.identity.value_or(false);
  o.egress = a.egress.value_or(false);
  if (a.egress_network_connectors) o.egress_network_connectors = std::move(*a.egress_network_connectors);
  o.deny_egress = a.deny_egress.value_or(false);
  o.shell = a.shell.value_or(false);
  if (a.max_idle_sec) o.max_idle_sec = *a.max_idle_sec;
  if (a.suspended_sec) o.suspended_sec = *a.suspended_sec;
  o.auto_resume = a.auto_resume.value_or(false);
  if (a.max_duration_sec) o.max_duration_sec = *a.max_duration_sec;
  if (a.ready_timeout) {
    QV_TRY(timeout, seconds_to_duration(*a.ready_timeout));
    o.ready_timeout = timeout;
  }
  o.token_scope = std::move(a.token_scope);
  o.wait = a.wait.value_or(true);
  // The flag and both log names are checked together, since from_options can refuse the
  // combination; its error becomes the result of the whole conversion.
  QV_TRY(logging, control::LoggingConfig::from_options(std::move(a.log_group), std::move(a.log_stream),
                                                      a.disable_logging.value_or(false)));
  o.logging = std::move(logging);
  return o;
}

session::HeldSession held_session(const std::shared_ptr<SandboxShared>& shared) {
  return session::HeldSession(session::Held::in_sandbox(shared));
}

rt::Task<Result<session::HeldSession>> run_and_hold(std::shared_ptr<SandboxShared> shared, RunKeywords keywords) {
  // A refused keyword returns here, before run is called, so the sandbox is left untouched.
  QV_CO_TRY(options, run_options(std::move(keywords)));
  auto running = run(shared, std::move(options));
  QV_CO_CHECK(co_await running);
  co_return held_session(shared);
}

rt::Task<Result<session::HeldSession>> wait_and_hold(std::shared_ptr<SandboxShared> shared,
                                                     std::optional<double> timeout_seconds) {
  Duration timeout = kDefaultRunningTimeout;
  // With no value the wait lasts 300 s; a given 20.0 is converted to a 20 s duration, and a value
  // the conversion refuses returns before any polling.
  if (timeout_seconds) {
    QV_CO_TRY(converted, seconds_to_duration(*timeout_seconds));
    timeout = converted;
  }
  auto waiting = wait_until_running(shared, timeout);
  QV_CO_CHECK(co_await waiting);
  co_return held_session(shared);
}

rt::Task<Result<std::string>> suspend_to_state(std::shared_ptr<SandboxShared> shared) {
  auto suspending = suspend(shared);
  QV_CO_TRY(reached, co_await suspending);
  // Success does not imply a suspended VM: the wait also accepts TERMINATED, so callers must look
  // at the text.
  co_return std::string(reached.text());
}

rt::Task<Result<session::HeldSession>> resume_and_hold(std::shared_ptr<SandboxShared> shared) {
  auto resuming = resume(shared);
  QV_CO_CHECK(co_await resuming);
  co_return held_session(shared);
}

rt::Task<Result<TeardownReport>> terminate_with(std::shared_ptr<SandboxShared> shared,
                                                Result<TerminateOptions> options) {
  // An error already carried by the options comes out here, before terminate is called, so the VM
  // keeps running.
  QV_CO_TRY(checked, std::move(options));
  auto terminating = terminate(shared, std::move(checked));
  auto report = co_await terminating;
  co_return report;
}

rt::Task<bool> exit_teardown(std::shared_ptr<SandboxShared> shared) {
  auto terminating = terminate(shared, TerminateOptions{});
  // Awaited even though the report is dropped, so the teardown has finished before the block is
  // left.
  TeardownReport report = co_await terminating;
  co_return false;
}

}  // namespace quorvel::sandbox
