// The module's classes as C++ sees them: which value type each one holds.
#pragma once

#include "bindings/python/frame/classes.hpp"
#include "domain/region.hpp"

namespace quorvel::py {

template <>
struct ClassOf<Region> {
  static PyTypeObject* type();
  static const char* name() { return "Region"; }
};

}  // namespace quorvel::py
