// The module functions of each group, in publication order of the groups
// that have any; each area source defines its group's table, its functions
// in publication order. (The classes are listed in classes.hpp.)
#pragma once

#include <vector>

#include "bindings/python/frame/py.hpp"

#define QUORVEL_FUNCTION_GROUPS(X) X(agents) X(core) X(cost) X(preflight) X(provision) X(sandbox) X(session)

namespace quorvel::bindings {

#define QUORVEL_DECLARE_FUNCTIONS(group) std::vector<PyMethodDef> group##_functions();
QUORVEL_FUNCTION_GROUPS(QUORVEL_DECLARE_FUNCTIONS)
#undef QUORVEL_DECLARE_FUNCTIONS

}  // namespace quorvel::bindings
