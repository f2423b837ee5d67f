// What every Python entry point does around its operation: interpreter-lock
// bookkeeping, deferred reference drops, and a guard that turns an escaping
// C++ exception into the panic exception. No C++ exception crosses into the
// interpreter.
#pragma once

#include <exception>
#include <type_traits>

#include "bindings/python/frame/errors.hpp"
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
