// SipHash (Aumasson & Bernstein), with the number of compression and
// finalisation rounds as parameters: SipHash-1-3 is what a Rust derived Hash
// feeds through the standard library's default hasher; SipHash-2-4 is the
// reference parameter set of the paper, kept for testing against its vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::siphash {

// An incremental hasher. Writes form one byte stream: hashing "ab" then "c"
// gives the same value as hashing "abc" once.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t value);
  // The value's eight bytes in little-endian order.
  void write_u64_le(std::uint64_t value);

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // up to 7 pending bytes, little-endian
  std::size_t ntail_ = 0;     // number of pending bytes in tail_
  std::uint64_t length_ = 0;  // total bytes written (only its low byte is used)
  int c_rounds_;
  int d_rounds_;
};

// SipHash-1-3 / SipHash-2-4 of one message.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace quorvel::siphash
