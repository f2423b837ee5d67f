// An agent VM: a sandbox plus the agents it carries, and what it does beyond
// the sandbox's own calls: the agents list rule, prompting one of its agents,
// and installing their access under the sandbox lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agents/prompt.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/unique_function.hpp"
#include "app/sandbox/state.hpp"
#include "app/session/exec_calls.hpp"
#include "domain/agents/agent_spec.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// The agents it was built for, in the caller's order, its region, and the
// sandbox state its Sandbox and sessions share.
struct AgentVm {
  std::shared_ptr<sandbox::SandboxShared> shared;
  std::vector<AgentSpec> agents;
  Region region;
};

// None is the default list; any list passes the list rule first.
Result<std::vector<AgentSpec>> agent_list(std::optional<std::vector<AgentSpec>> given);

// The checks before any lock: the prompt's own, then what the VM carries.
Result<Prompt> vm_prompt(const AgentVm& vm, std::string agent, std::string task, std::optional<double> timeout,
                         std::optional<std::string> permission_mode, std::optional<std::string> exec_id,
                         std::optional<bool> reap);

// Starts (or runs to its end) a checked prompt over the VM's launched session.
rt::Task<Result<session::ExecRef>> prompt_vm(std::shared_ptr<sandbox::SandboxShared> shared, Result<Prompt> prompt,
                                             session::ExecIdSource ids);
rt::Task<Result<exec::ExecResult>> prompt_sync_vm(std::shared_ptr<sandbox::SandboxShared> shared,
                                                  Result<Prompt> prompt, session::ExecIdSource ids);

// A prompt over a session alone: no carry check, and the session's lock is
// held only to resolve it.
rt::Task<Result<session::ExecRef>> prompt_session(session::HeldSession holder, Result<Prompt> prompt,
                                                  session::ExecIdSource ids);

using MintToken = rt::UniqueFunction<rt::Task<Result<BearerToken>>()>;
using InstallAccess =
    rt::UniqueFunction<rt::Task<Result<void>>(session::Session, std::vector<AgentSpec>, BearerToken)>;

// The token first (`mint` runs only without a given one, before the lock, so
// a credential failure comes first), then the launch check and `install`
// under the sandbox lock. Answers the token used.
rt::Task<Result<BearerToken>> install_on_vm(std::shared_ptr<sandbox::SandboxShared> shared,
                                            std::vector<AgentSpec> specs, std::optional<BearerToken> given,
                                            MintToken mint, InstallAccess install);

}  // namespace quorvel::agents
