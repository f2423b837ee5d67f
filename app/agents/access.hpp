// Installing agent access into a running VM, and reading back what it was
// provisioned with. The session is used as a copy: no lock is held across a
// request (the caller holds the one its surface promises).
#pragma once

#include <string>
#include <vector>

#include "app/ports/clock.hpp"
#include "app/ports/entropy.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/agents/agent_spec.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// A token that has expired is refused first; then the list rule and the
// files (nothing is written on a refusal); the files are uploaded one by one
// (the first failure ends the install; files written stay), then /workspace
// is handed to the agent user by a root exec with a 60-second budget, waited
// for that budget plus the daemon's grace and acknowledged.
rt::Task<Result<void>> install_access(session::Session session, std::vector<AgentSpec> agents, BearerToken token,
                                      std::string codex_base_url, Entropy& entropy, const Clock& clock);

// The marker's rows; a VM without the marker is refused (Precondition).
rt::Task<Result<std::vector<AgentSpec>>> installed_agents(session::Session session);

}  // namespace quorvel::agents
