/*
 * Computes keyed 64-bit SipHash values, in one call or over data fed in pieces. The constructor
 * mixes the two key halves into four state words; write() packs bytes into 64-bit words and
 * compress() folds each full word into the state. Up to seven leftover bytes wait in tail_ between
 * calls, so the way input is split does not change the result. finish() adds those bytes and the
 * length to a copy of the state, then runs the closing rounds.
 */
#include "domain/siphash.hpp"

namespace quorvel::siphash {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Fill the pending word first.
  while (ntail_ != 0 && i < bytes.size()) {
    // With three bytes pending, the next one lands at bit 24. The word must be zeroed once
    // compressed because later bytes are ORed in.
    tail_ |= std::uint64_t{bytes[i++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // Whole words.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    // Shifting in from the highest byte down gives a little-endian word on any host, whatever the
    // alignment of the input.
    for (int k = 7; k >= 0; --k) m = (m << 8) | bytes[i + static_cast<std::size_t>(k)];
    compress(m);
  }
  // Remainder.
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * ntail_++);
}

void SipHasher::write(std::string_view bytes) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher::write_u8(std::uint8_t value) { write(std::span<const std::uint8_t>(&value, 1)); }

void SipHasher::write_u64_le(std::uint64_t value) {
  std::uint8_t buf[8];
  for (int k = 0; k < 8; ++k) buf[k] = static_cast<std::uint8_t>(value >> (8 * k));
  write(std::span<const std::uint8_t>(buf, 8));
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // tail_ holds at most seven bytes, so its top byte is free for the length modulo 256: after 257
  // bytes that byte is 1.
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher h(k0, k1, 1, 3);
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher h(k0, k1, 2, 4);
  h.write(bytes);
  return h.finish();
}

}  // namespace quorvel::siphash
