// A broken invariant. Never an Error: it travels as a C++ exception inside the
// library and is raised in Python as the panic exception at the boundary.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorvel
