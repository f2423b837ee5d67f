/*
 * Rethrows an exception that reached an entry point to read its text, then sets the panic
 * exception from it, and aborts the process if that throws.
 */
#include "bindings/python/frame/entry.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::py {

void raise_escaped(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      errors::raise_panic(ex.what());
    } catch (...) {
      errors::raise_panic("an unknown C++ exception reached the Python boundary");
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace quorvel::py
