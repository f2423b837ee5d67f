// Wiring of agent VMs: a new one on the region's control-plane client, or one
// another process launched, adopted by id or by registered name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agents/vm.hpp"
#include "app/ports/name_store.hpp"
#include "app/runtime/task.hpp"
#include "domain/agents/agent_spec.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

using OptAgents = std::optional<std::vector<agents::AgentSpec>>;

// The agents list rule first, then the region's client.
rt::Task<Result<agents::AgentVm>> open_agent_vm(Region region, OptAgents given);

// The agents list rule first, then the adopt of core::adopt.
rt::Task<Result<agents::AgentVm>> adopt_agent_vm(Region region, std::string zarizov_id, std::string endpoint,
                                                 std::string agent_token, OptAgents given,
                                                 std::optional<std::uint16_t> port);

// The agents list rule first, then the adopt of core::adopt_by_name.
rt::Task<Result<agents::AgentVm>> agent_vm_from_name(Region region, std::string name,
                                                     std::shared_ptr<const names::NameStore> store, OptAgents given,
                                                     std::optional<std::uint16_t> port);

// Exec ids from the system clock and entropy.
session::ExecIdSource system_exec_ids();

// Installs access for `agents` over `session`: the token's own region decides
// Codex's Bedrock address; the system's entropy and clock.
rt::Task<Result<void>> install_agent_access(session::Session session, std::vector<agents::AgentSpec> agents,
                                            agents::BearerToken token);

}  // namespace quorvel::core
