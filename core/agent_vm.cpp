/*
 * Assembles agent VMs from a sandbox, an agents list and a region. The three ways in differ only
 * in where the sandbox comes from: a fresh one on a new control client, an adopt by id, or an
 * adopt by registered name. Each settles the agents list before any other work, so a refused list
 * costs no client and no adopt. Installing agent access is separate and runs over a session the
 * caller already has.
 */
#include "core/agent_vm.hpp"

#include <utility>

#include "app/agents/access.hpp"
#include "core/adopt_by_name.hpp"
#include "core/bedrock_token.hpp"
#include "core/composition_root.hpp"
#include "core/sandbox.hpp"
#include "core/system.hpp"

namespace quorvel::core {

rt::Task<Result<agents::AgentVm>> open_agent_vm(Region region, OptAgents given) {
  QV_CO_TRY(list, agents::agent_list(std::move(given)));
  auto building = build_control_client(region);
  QV_CO_TRY(client, co_await building);
  // The sandbox gets the client and the system ports but no VM id, endpoint or token, unlike the
  // two adopting paths below.
  co_return agents::AgentVm{sandbox::sandbox_shared_new(std::move(client), system_sandbox_ports()), std::move(list),
                            std::move(region)};
}

rt::Task<Result<agents::AgentVm>> adopt_agent_vm(Region region, std::string zarizov_id, std::string endpoint,
                                                 std::string agent_token, OptAgents given,
                                                 std::optional<std::uint16_t> port) {
  QV_CO_TRY(list, agents::agent_list(std::move(given)));
  // `region` is passed as a copy here because the AgentVm below still needs it; the other
  // arguments are moved, having no later use.
  auto adopting = adopt(region, std::move(zarizov_id), std::move(endpoint), std::move(agent_token), port);
  QV_CO_TRY(adopted, co_await adopting);
  co_return agents::AgentVm{std::move(adopted), std::move(list), std::move(region)};
}

rt::Task<Result<agents::AgentVm>> agent_vm_from_name(Region region, std::string name,
                                                     std::shared_ptr<const names::NameStore> store, OptAgents given,
                                                     std::optional<std::uint16_t> port) {
  QV_CO_TRY(list, agents::agent_list(std::move(given)));
  auto adopting = adopt_by_name(std::move(store), std::move(name), region, port);
  QV_CO_TRY(adopted, co_await adopting);
  // The region kept is the one the caller named, not one read back from the record.
  co_return agents::AgentVm{std::move(adopted), std::move(list), std::move(region)};
}

session::ExecIdSource system_exec_ids() { return session::ExecIdSource{system_clock(), system_entropy()}; }

rt::Task<Result<void>> install_agent_access(session::Session session, std::vector<agents::AgentSpec> agents,
                                            agents::BearerToken token) {
  // Must stay ahead of the install call, which moves `token` away. A failure to resolve the
  // address also ends the call before any access is installed.
  QV_CO_TRY(base_url, codex_base_url(token.region));
  auto installing = agents::install_access(std::move(session), std::move(agents), std::move(token),
                                           std::move(base_url), system_entropy(), system_clock());
  auto installed = co_await installing;
  co_return installed;
}

}  // namespace quorvel::core
