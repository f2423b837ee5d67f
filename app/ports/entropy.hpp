// Port: random bytes from the operating system.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "domain/result.hpp"

namespace quorvel {

class Entropy {
 public:
  virtual ~Entropy() = default;
  virtual std::string debug() const = 0;
  // Fills the whole buffer; on failure the bytes already written must not be used.
  virtual Result<void> fill(std::span<std::uint8_t> buffer) = 0;
  // 32 fresh random bytes.
  Result<std::array<std::uint8_t, 32>> seed32();
};

}  // namespace quorvel
