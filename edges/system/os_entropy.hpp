// Entropy from the operating system's random pool.
#pragma once

#include <cstddef>
#include <span>

#include "app/ports/entropy.hpp"

namespace quorvel::edges {

class OsEntropy final : public Entropy {
 public:
  // The largest request the random pool answers whole.
  static constexpr std::size_t kMaxChunk = 256;
  std::string debug() const override { return "OsEntropy"; }
  Result<void> fill(std::span<std::uint8_t> buffer) override;
};

}  // namespace quorvel::edges
