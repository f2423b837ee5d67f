#include "app/agents/prompt.hpp"

#include <utility>
#include <vector>

#include "app/session/complete.hpp"
#include "domain/agents/constants.hpp"
#include "domain/validation.hpp"

namespace quorvel::agents {

Result<Prompt> prompt_request(std::string agent, std::string task, std::optional<double> timeout,
                              std::string_view permission_mode, std::optional<std::string> exec_id,
                              bool reap_group_on_exit) {
  auto budget = optional_secs_to_duration(timeout);
  if (!budget) return std::move(budget).error();
  auto mode = parse_permission_mode(permission_mode);
  if (!mode) return std::move(mode).error();
  auto kind = parse_kind(agent);
  if (!kind) return std::move(kind).error();
  return Prompt{*kind, *mode, std::move(task), *budget, std::move(exec_id), reap_group_on_exit};
}

Result<exec::ExecOptions> prompt_exec_options(Prompt prompt, session::ExecIdSource ids) {
  auto task_ok = check_task(prompt.task);
  if (!task_ok) return std::move(task_ok).error();
  if (prompt.budget && *prompt.budget == Duration{}) {
    return Error::invalid_arg("execution timeout must be positive");
  }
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
  co_return *held;
}

Duration budget_wait(Duration budget) {
  return budget + session::complete::kDefaultGrace;
}

rt::Task<Result<session::ExecRef>> start_prompt(rt::Task<Result<session::Session>> reaching, Prompt prompt,
                                                session::ExecIdSource ids) {
  auto reached = co_await reaching;
  if (!reached) co_return std::move(reached).error();
  auto options = prompt_exec_options(std::move(prompt), ids);
  if (!options) co_return std::move(options).error();
  auto starting = session::exec_start(*reached, std::move(*options));
  auto started = co_await starting;
  if (!started) co_return std::move(started).error();
  co_return session::ExecRef{std::move(*reached), std::move(started->exec_id)};
}

rt::Task<Result<exec::ExecResult>> run_prompt(rt::Task<Result<session::Session>> reaching, Prompt prompt,
                                              session::ExecIdSource ids) {
  auto reached = co_await reaching;
  if (!reached) co_return std::move(reached).error();
  if (!prompt.budget) co_return Error(ErrorKind::Unexpected, "a prompt run to its end needs a budget");
  const Duration wait = budget_wait(*prompt.budget);
  auto options = prompt_exec_options(std::move(prompt), ids);
  if (!options) co_return std::move(options).error();
  auto running = session::exec_run(std::move(*reached), std::move(*options), wait);
  auto converting = session::as_result(std::move(running));
  auto result = co_await converting;
  co_return result;
}

}  // namespace quorvel::agents
