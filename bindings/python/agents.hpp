// What the agents group's sources share.
#pragma once

#include <optional>
#include <vector>

#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "bindings/python/frame/py.hpp"
#include "bindings/python/frame/rows.hpp"
#include "domain/agents/agent_spec.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::bindings {

// The lifetime rules first, then a mint through the default credential chain.
rt::Task<Result<agents::BearerToken>> mint_from_chain(Region region, std::optional<double> ttl_seconds);

// The group's functions around the mint functions, in publication order:
// the access functions before them, the prompt functions after.
std::vector<PyMethodDef> agent_access_functions();
std::vector<PyMethodDef> agent_prompt_functions();

// AgentVm's image methods.
py::Rows agent_image_rows();

}  // namespace quorvel::bindings
