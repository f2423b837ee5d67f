// The one process-wide runtime every operation runs on.
#pragma once

#include "app/runtime/task.hpp"

namespace quorvel::core {

// Built on first use, from any thread; never shut down. If it cannot be
// built, the call that needed it fails with a Panic (a later call tries again).
rt::Executor& shared_runtime();

// Runs `task` on the shared runtime and blocks until it ends.
template <class T>
rt::Outcome<T> block_on(rt::Task<T> task) {
  return rt::block_on(shared_runtime(), std::move(task));
}

}  // namespace quorvel::core
