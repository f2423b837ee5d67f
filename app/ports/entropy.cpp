#include "app/ports/entropy.hpp"

namespace quorvel {

Result<std::array<std::uint8_t, 32>> Entropy::seed32() {
  std::array<std::uint8_t, 32> seed{};
  auto filled = fill(seed);
  if (!filled) return std::move(filled).error();
  return seed;
}

}  // namespace quorvel
