// install_agent_access and installed_agents: agent access over a session.
#include <string>
#include <utility>
#include <vector>

#include "app/agents/access.hpp"
#include "bindings/python/agents.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/agent_vm.hpp"
#include "domain/result.hpp"

namespace quorvel::bindings {
namespace {

using agents::AgentSpec;
using agents::BearerToken;

// The held session is resolved first, and access is then installed over what that yields; None is
// the answer once both steps have passed. The parameters are taken by value because a coroutine
// keeps them in its frame, where a reference could dangle after the first suspension.
rt::Task<Result<py::NoneValue>> install_over(session::HeldSession holder, std::vector<AgentSpec> specs,
                                             BearerToken token) {
  auto resolving = session::resolve(std::move(holder));
  QV_CO_TRY(resolved, co_await resolving);
  auto installing = core::install_agent_access(std::move(resolved), std::move(specs), std::move(token));
  QV_CO_CHECK(co_await installing);
  co_return py::NoneValue{};
}

rt::Task<Result<std::vector<AgentSpec>>> read_installed(session::HeldSession holder) {
  auto resolving = session::resolve(std::move(holder));
  QV_CO_TRY(resolved, co_await resolving);
  auto reading = agents::installed_agents(std::move(resolved));
  // The outcome is handed on whole, list or error, so it needs no check of its own here.
  auto read = co_await reading;
  co_return read;
}

// An ordinary function, not a coroutine: it moves its arguments on into install_over. Its
// parameters stand in the order of the signature string in agent_access_functions, so the two have
// to change together.
constexpr auto install_op = [](session::HeldSession session, std::vector<AgentSpec> agents, BearerToken token) {
  return install_over(std::move(session), std::move(agents), std::move(token));
};
// Being constexpr and without captures is what lets this lambda serve as a template argument in
// the row below.
constexpr auto installed_op = [](session::HeldSession session) { return read_installed(std::move(session)); };

}  // namespace

std::vector<PyMethodDef> agent_access_functions() {
  return py::rows({
      py::function_twin<"install_agent_access(session, agents, token)", install_op, py::OnDrop::Abort>(
          "Writes agent access into the VM of `session`: /workspace/.agent-env (0600) with the token and each "
          "agent's model, Codex's configuration when Codex is among `agents`, and the marker "
          "/workspace/.agent-vm.json, then hands /workspace to the agent user (uid 1000). A token that has "
          "expired is refused before anything is written. Installing again with a fresh token is the refresh."),
      py::function_twin<"installed_agents(session)", installed_op, py::OnDrop::Abort>(
          "The agents the VM of `session` was provisioned with, read from its marker /workspace/.agent-vm.json, "
          "in the marker's order."),
  });
}

}  // namespace quorvel::bindings
