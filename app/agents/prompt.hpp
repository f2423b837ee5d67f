// Prompting an agent: one run of its CLI with one task, as an exec in the VM
// under the agent user. The task travels as one argument of its own, with the
// shell off, behind a fixed line that sources the agent environment.
//
// The sandbox lock (or the session lock) is held only to check the launch and
// copy the session, never across a request, so a prompt running for minutes
// keeps no other call on the same VM waiting.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_calls.hpp"
#include "app/session/held.hpp"
#include "domain/agents/agent_kind.hpp"
#include "domain/agents/prompt_command.hpp"
#include "domain/duration.hpp"
#include "domain/exec/records.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// A prompt as checked before any lock is taken: the agent, the mode, the
// daemon-side budget (none: no budget) and the start's idempotency key.
struct Prompt {
  AgentKind agent = AgentKind::ClaudeCode;
  PermissionMode mode = PermissionMode::AgentDefault;
  std::string task;
  std::optional<Duration> budget;
  std::optional<std::string> exec_id;
  bool reap_group_on_exit = false;
};

// The checks before any lock, in order: the budget through the seconds rule,
// the permission mode, the agent's name. (The carry check of an agent VM
// comes after them.)
Result<Prompt> prompt_request(std::string agent, std::string task, std::optional<double> timeout,
                              std::string_view permission_mode, std::optional<std::string> exec_id,
                              bool reap_group_on_exit);

// The checks after the launch check (the task's, then a zero budget), then
// the exec: the prompt's argv with the shell off, in /workspace, as 1000:1000.
Result<exec::ExecOptions> prompt_exec_options(Prompt prompt, session::ExecIdSource ids);

// The sandbox's session, read under its lock and released at once; a sandbox
// without one is refused: "this agent VM has not been launched; call `launch` first."
rt::Task<Result<session::Session>> launched_session(std::shared_ptr<sandbox::SandboxShared> shared);

// How long to wait for the exit of an exec with a daemon-side budget: the
// budget plus the grace the daemon's SIGTERM-then-SIGKILL needs to end a
// task that hit it, so such a task comes back as its timed-out result
// rather than as a client timeout.
Duration budget_wait(Duration budget);

// Starts the prompt over the session: its handle.
rt::Task<Result<session::ExecRef>> start_prompt(rt::Task<Result<session::Session>> reaching, Prompt prompt,
                                                session::ExecIdSource ids);

// Starts it, waits for the exit (budget_wait of the budget) and acknowledges:
// the result. A prompt without a budget is refused here.
rt::Task<Result<exec::ExecResult>> run_prompt(rt::Task<Result<session::Session>> reaching, Prompt prompt,
                                              session::ExecIdSource ids);

}  // namespace quorvel::agents
