// What every Python entry point does around its operation: interpreter-lock
// bookkeeping, deferred reference drops, and a guard that turns an escaping
// C++ exception into the panic exception. No C++ exception crosses into the
// interpreter.
#pragma once

#include <exception>
#include <type_traits>
#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

#include "bindings/python/frame/errors.hpp"
#include "bindings/python/frame/interpreter_exit.hpp"
#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

void raise_escaped(std::exception_ptr e) noexcept;

// `f` returns a Ref (or a raw new reference, or an int for integer slots);
// on failure the error marker is returned with the Python error set.
template <class F>
auto entry(F&& f) noexcept {
  using R = std::invoke_result_t<F>;
  GilHeldScope held;
  apply_deferred_decrefs();
  try {
    if constexpr (std::is_same_v<R, Ref>) {
      return f().release();
    } else {
      return f();
    }
  } catch (const ErrorAlreadySet&) {
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // The thread is being ended: Python code it ran for us took the lock back
    // while the interpreter finalized. Unwinding on would leave this noexcept
    // boundary; see interpreter_exit.hpp.
    exit_guard::park_ended_thread();
#endif
  } catch (...) {
    raise_escaped(std::current_exception());
  }
  if constexpr (std::is_same_v<R, Ref>) {
    return static_cast<PyObject*>(nullptr);
  } else if constexpr (std::is_pointer_v<R>) {
    return static_cast<R>(nullptr);
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace quorvel::py
