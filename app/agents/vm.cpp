/*
 * Joins prompts and access installs to the session they run on. The prompt functions receive the
 * outcome of the earlier checks as a Result and unwrap it first, so a refused prompt never reaches
 * for a session. They differ in where the session comes from and in whether they wait for the
 * exit. install_on_vm, unlike them, keeps the sandbox lock while its work runs.
 */
#include "app/agents/vm.hpp"

#include <utility>

#include "app/sandbox/sandbox_calls.hpp"
#include "app/session/held.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

Result<std::vector<AgentSpec>> agent_list(std::optional<std::vector<AgentSpec>> given) {
  // Only an absent list is replaced by the default. An empty one goes to check_rows as it is, and
  // the default list is checked too.
  std::vector<AgentSpec> list = given ? std::move(*given) : default_agents();
  QV_CHECK(check_rows(list));
  return list;
}

Result<Prompt> vm_prompt(const AgentVm& vm, std::string agent, std::string task, std::optional<double> timeout,
                         std::optional<std::string> permission_mode, std::optional<std::string> exec_id,
                         std::optional<bool> reap) {
  // The string from value_or is a temporary. That is enough, because prompt_request parses the
  // view before it returns and Prompt keeps only the parsed mode.
  QV_TRY(prompt, prompt_request(std::move(agent), std::move(task), timeout, permission_mode.value_or("agent-default"),
                                std::move(exec_id), reap.value_or(false)));
  QV_CHECK(check_vm_carries(vm.agents, prompt.agent));
  return prompt;
}

rt::Task<Result<session::ExecRef>> prompt_vm(std::shared_ptr<sandbox::SandboxShared> shared, Result<Prompt> prompt,
                                             session::ExecIdSource ids) {
  QV_CO_TRY(checked, std::move(prompt));
  auto starting = start_prompt(launched_session(std::move(shared)), std::move(checked), ids);
  auto started = co_await starting;
  co_return started;
}

rt::Task<Result<exec::ExecResult>> prompt_sync_vm(std::shared_ptr<sandbox::SandboxShared> shared,
                                                  Result<Prompt> prompt, session::ExecIdSource ids) {
  QV_CO_TRY(checked, std::move(prompt));
  // A prompt without a budget gets past the earlier checks and is refused inside run_prompt.
  auto running = run_prompt(launched_session(std::move(shared)), std::move(checked), ids);
  auto ran = co_await running;
  co_return ran;
}

rt::Task<Result<session::ExecRef>> prompt_session(session::HeldSession holder, Result<Prompt> prompt,
                                                  session::ExecIdSource ids) {
  QV_CO_TRY(checked, std::move(prompt));
  auto starting = start_prompt(session::resolve(std::move(holder)), std::move(checked), ids);
  auto started = co_await starting;
  co_return started;
}

rt::Task<Result<BearerToken>> install_on_vm(std::shared_ptr<sandbox::SandboxShared> shared,
                                            std::vector<AgentSpec> specs, std::optional<BearerToken> given,
                                            MintToken mint, InstallAccess install) {
  std::optional<BearerToken> token = std::move(given);
  // Minting does not hold up other users of the sandbox lock, but it also happens for a VM that
  // turns out not to be launched.
  if (!token) {
    auto minting = mint();
    QV_CO_TRY(minted, co_await minting);
    token = std::move(minted);
  }
  auto locking = sandbox::sandbox_state_lock(*shared);
  auto guard = co_await locking;
  const auto& held = shared->state().session;
  if (!held) co_return Error(ErrorKind::Precondition, "this agent VM has not been launched; call `launch` first.");
  // Session and token are passed as copies: the session stays in the sandbox state, and the token
  // is still needed for the answer.
  auto installing = install(*held, std::move(specs), *token);
  QV_CO_CHECK(co_await installing);
  co_return std::move(*token);
}

}  // namespace quorvel::agents
