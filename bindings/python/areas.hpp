// Every module function: the group it is published in and the method-table
// entry its area source defines, within each group in publication order.
// (The classes are listed in classes.hpp.)
#pragma once

#include "bindings/python/frame/py.hpp"

#define QUORVEL_FUNCTIONS(X)             \
  X(core, core_version_def)              \
  X(cost, build_unpriced_reason_def)     \
  X(cost, check_budget_def)              \
  X(cost, compare_residency_def)         \
  X(cost, cost_constants_def)            \
  X(cost, estimate_run_def)              \
  X(cost, run_report_def)                \
  X(preflight, preflight_def)            \
  X(preflight, preflight_async_def)      \
  X(sandbox, egress_posture_for_def)     \
  X(session, session_constants_def)

namespace quorvel::bindings {

#define QUORVEL_DECLARE_FUNCTION(group, def) extern PyMethodDef def;
QUORVEL_FUNCTIONS(QUORVEL_DECLARE_FUNCTION)
#undef QUORVEL_DECLARE_FUNCTION

}  // namespace quorvel::bindings
