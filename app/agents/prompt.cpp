/*
 * Turns a request to an agent into an exec in its VM, either started and left running or waited
 * for. prompt_request parses the caller's values into a Prompt; start_prompt and run_prompt then
 * await a session, build the options with prompt_exec_options and pass both to the session layer.
 * Because the session arrives as a task, start_prompt works the same for a sandbox's session and
 * for one resolved from a holder.
 */
#include "app/agents/prompt.hpp"

#include <utility>
#include <vector>

#include "app/session/complete.hpp"
#include "domain/agents/constants.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::agents {

Result<Prompt> prompt_request(std::string agent, std::string task, std::optional<double> timeout,
                              std::string_view permission_mode, std::optional<std::string> exec_id,
                              bool reap_group_on_exit) {
  QV_TRY(budget, optional_secs_to_duration(timeout));
  QV_TRY(mode, parse_permission_mode(permission_mode));
  QV_TRY(kind, parse_kind(agent));
  return Prompt{kind, mode, std::move(task), budget, std::move(exec_id), reap_group_on_exit};
}

Result<exec::ExecOptions> prompt_exec_options(Prompt prompt, session::ExecIdSource ids) {
  QV_CHECK(check_task(prompt.task));
  // An absent budget passes and leaves timeout_sec unset here; only a zero one is refused.
  if (prompt.budget && *prompt.budget == Duration{}) {
    return Error::invalid_arg("execution timeout must be positive");
  }
  // A caller's id is used as given, so a repeated start can carry the same idempotency key.
  std::string id = prompt.exec_id ? std::move(*prompt.exec_id) : session::new_exec_id(ids.clock.unix_now(), ids.entropy);
  exec::ExecOptions options(std::move(id), prompt_argv(prompt.agent, prompt.mode, std::move(prompt.task)));
  options.shell = ShellArg{false};
  options.cwd = std::string(kWorkdir);
  options.user = Principal{kAgentUid};
  options.group = Principal{kAgentGid};
  if (prompt.budget) options.timeout_sec = prompt.budget->as_secs_f64();
  options.reap_group_on_exit = prompt.reap_group_on_exit;
  return options;
}

rt::Task<Result<session::Session>> launched_session(std::shared_ptr<sandbox::SandboxShared> shared) {
  auto locking = sandbox::sandbox_state_lock(*shared);
  auto guard = co_await locking;
  const auto& held = shared->state().session;
  if (!held) co_return Error(ErrorKind::Precondition, "this agent VM has not been launched; call `launch` first.");
  // The session is copied out while the guard is still held; a reference would outlive the lock.
  co_return *held;
}

Duration budget_wait(Duration budget) {
  return budget + session::complete::kDefaultGrace;
}

rt::Task<Result<session::ExecRef>> start_prompt(rt::Task<Result<session::Session>> reaching, Prompt prompt,
                                                session::ExecIdSource ids) {
  // Awaited first, so an unlaunched VM is reported before a bad task or a zero budget.
  QV_CO_TRY(reached, co_await reaching);
  QV_CO_TRY(options, prompt_exec_options(std::move(prompt), ids));
  auto starting = session::exec_start(reached, std::move(options));
  QV_CO_TRY(started, co_await starting);
  // The handle needs the session too, which is why exec_start above was not given it by move.
  co_return session::ExecRef{std::move(reached), std::move(started.exec_id)};
}

rt::Task<Result<exec::ExecResult>> run_prompt(rt::Task<Result<session::Session>> reaching, Prompt prompt,
                                              session::ExecIdSource ids) {
  QV_CO_TRY(reached, co_await reaching);
  if (!prompt.budget) co_return Error(ErrorKind::Unexpected, "a prompt run to its end needs a budget");
  // Computed before the next statement moves the prompt away, and dereferenced only after the
  // check above.
  const Duration wait = budget_wait(*prompt.budget);
  QV_CO_TRY(options, prompt_exec_options(std::move(prompt), ids));
  auto running = session::exec_run(std::move(reached), std::move(options), wait);
  auto converting = session::as_result(std::move(running));
  auto result = co_await converting;
  co_return result;
}

}  // namespace quorvel::agents
