/*
 * Converts between bytes and base16 text. Both `encode` forms size the result first and let
 * `encode_into` fill it, sixteen bytes at a time where SSE2 is available and byte by byte for the
 * remainder, with the same digits either way. Decoding goes pair by pair through `digit_value` and
 * stops at the first character that is not a digit.
 */
#include "domain/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::hex {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void encode_into(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each byte's two nibbles side by side, then
  // each nibble to its digit ('0' on, and 'a' on past 9). A digest is two
  // such blocks.
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  // The gap between '9' and 'a', which is 39: nibble 11 becomes 48 + 11 + 39 = 98, which is 'b'.
  const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), past_nine);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
  };
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide into each low byte;
    // the mask clears them.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    const __m128i low = _mm_and_si128(v, low_nibble);
    // Interleaving with `high` first puts each byte's upper digit before its lower one. The first
    // eight bytes fill this half, the last eight the next.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), digits(_mm_unpackhi_epi8(high, low)));
  }
#endif
  static constexpr char kDigits[] = "0123456789abcdef";
  // Continues at the `i` the block loop left, or at 0 without SSE2.
  for (; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  encode_into(bytes, out.data());
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool decode(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace quorvel::hex
