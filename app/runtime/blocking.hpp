// A blocking job inside a task: the worker that runs it tells its executor
// it is about to block, so the runtime keeps its capacity meanwhile. A job
// that throws ends without a result: the text of what it threw is returned.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "app/runtime/task.hpp"

namespace quorvel::rt {

template <class T>
struct BlockingOutcome {
  std::variant<T, std::string> value;  // the result, or why the job ended without one
  bool ok() const { return value.index() == 0; }
};

template <class T, class F>
Task<BlockingOutcome<T>> run_blocking_job(F job) {
  Executor* here = current_executor();
  if (here) here->enter_blocking();
  BlockingOutcome<T> out{std::string()};
  try {
    out.value.template emplace<0>(job());
  } catch (const std::exception& e) {
    out.value.template emplace<1>(e.what());
  } catch (...) {
    out.value.template emplace<1>("the job ended with an unknown exception");
  }
  if (here) here->leave_blocking();
  co_return out;
}

}  // namespace quorvel::rt
