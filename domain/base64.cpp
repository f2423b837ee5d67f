#include "domain/base64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Decoding tables, one per place in a quad: each gives its symbol's bits
// already in place in the little-endian word of the quad's three bytes, and
// kBadSymbol (bit 24 and up) for anything outside the alphabet, so a quad is
// four lookups, three ors and one check.
constexpr std::uint32_t kBadSymbol = 0x01FFFFFF;

template <int Place>
constexpr std::array<std::uint32_t, 256> make_place_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint32_t v = kTable[c];
    if (v == kInvalid) {
      t[c] = kBadSymbol;
    } else if constexpr (Place == 0) {
      t[c] = v << 2;
    } else if constexpr (Place == 1) {
      t[c] = (v >> 4) | ((v & 0x0F) << 12);
    } else if constexpr (Place == 2) {
      t[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    } else {
      t[c] = v << 16;
    }
  }
  return t;
}
constexpr auto kPlace0 = make_place_table<0>();
constexpr auto kPlace1 = make_place_table<1>();
constexpr auto kPlace2 = make_place_table<2>();
constexpr auto kPlace3 = make_place_table<3>();

inline std::uint32_t quad_word(const unsigned char* q) {
  return kPlace0[q[0]] | kPlace1[q[1]] | kPlace2[q[2]] | kPlace3[q[3]];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// The alphabet by nibbles: each symbol's low and high nibble pick a bit set
// from a table each, and the two sets meet only for a symbol outside the
// alphabet (bytes from 0x80 up included).
alignas(32) constexpr unsigned char kByLow[32] = {
    0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
    0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
alignas(32) constexpr unsigned char kByHigh[32] = {
    0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};

__attribute__((target("avx2"))) inline __m256i table(const unsigned char (&t)[32]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}

// 32 symbols into 24 bytes at a time, with AVX2 where the processor has it.
// Returns how many symbols were decoded: it stops before a block holding a
// symbol outside the alphabet (the word loop then finds and refuses it) and
// leaves at least 16 symbols, since each block stores 28 bytes for its 24.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t symbols,
                                                             unsigned char* out) {
  const __m256i by_low = table(kByLow);
  const __m256i by_high = table(kByHigh);
  // What turns a symbol into its value, by its high nibble, less one for
  // "/" (which shares the high nibble of "+"): "+" and "/" (2, and 1), digits
  // (3), "A"-"Z" (4, 5), "a"-"z" (6, 7).
  const __m256i shift_by_high = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  while (done + 48 <= symbols) {
    // The text usually arrives cold, written on another core: asking for a
    // kilobyte ahead keeps the loads from waiting on memory (more than twice
    // as fast over text that is not in this core's caches).
    _mm_prefetch(reinterpret_cast<const char*>(in + done) + 1024, _MM_HINT_T0);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(c, nibble));
    const __m256i high = _mm256_shuffle_epi8(by_high, high_nibbles);
    if (!_mm256_testz_si256(low, high)) break;
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i values =
        _mm256_add_epi8(c, _mm256_shuffle_epi8(shift_by_high, _mm256_add_epi8(high_nibbles, slash)));
    // Pairs of 6-bit values into 12 bits, pairs of those into 24, then the
    // three bytes of each word in order, packed to the front of each half.
    // The halves are stored 12 bytes apart, each 16 wide: cheaper than
    // moving them together across the register's halves (a slow cross-lane
    // permute on several processors) for one store.
    const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_shuffle_epi8(words, pack_bytes);
    unsigned char* const to = out + done / 4 * 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 12), _mm256_extracti128_si256(packed, 1));
    done += 32;
  }
  return done;
}

// How many symbols, in blocks of 32, are all in the alphabet, stopping as
// decode_blocks_avx2 does.
__attribute__((target("avx2"))) std::size_t check_blocks_avx2(const unsigned char* in, std::size_t symbols) {
  const __m256i by_low = table(kByLow);
  const __m256i by_high = table(kByHigh);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::size_t done = 0;
  while (done + 48 <= symbols) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(c, nibble));
    const __m256i high = _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble));
    if (!_mm256_testz_si256(low, high)) break;
    done += 32;
  }
  return done;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

std::size_t decode_blocks(const unsigned char* in, std::size_t symbols, unsigned char* out) {
  return has_avx2() ? decode_blocks_avx2(in, symbols, out) : 0;
}

std::size_t check_blocks(const unsigned char* in, std::size_t symbols) {
  return has_avx2() ? check_blocks_avx2(in, symbols) : 0;
}

#else

std::size_t decode_blocks(const unsigned char*, std::size_t, unsigned char*) { return 0; }
std::size_t check_blocks(const unsigned char*, std::size_t) { return 0; }

#endif

std::size_t padding_of(std::string_view text) {
  return text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
}

// The last quad's word, with up to two "=": over 0xFFFFFF when the quad is
// refused (a symbol outside the alphabet, or stray bits below the last byte).
std::uint32_t last_word(const unsigned char* in, std::size_t pad) {
  if (pad == 0) return quad_word(in);
  const std::uint32_t third = pad == 1 ? kPlace2[in[2]] : 0;
  const std::uint32_t word = kPlace0[in[0]] | kPlace1[in[1]] | third;
  if ((pad == 1 && (word & 0xFF0000) != 0) || (pad == 2 && (word & 0xFFFF00) != 0)) return 0x01000000;
  return word;
}

}  // namespace

std::size_t decoded_size(std::string_view text) {
  if (text.size() < 4) return 0;
  return text.size() / 4 * 3 - padding_of(text);
}

bool is_valid(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const std::size_t quads = text.size() / 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t fast = check_blocks(in, text.size());
  in += fast;
  std::uint32_t bad = 0;
  for (std::size_t i = fast / 4; i + 1 < quads; ++i, in += 4) bad |= quad_word(in);
  bad |= last_word(in, padding_of(text));
  return bad < 0x01000000;  // no symbol outside the alphabet ("=" in the body too)
}

bool decode_to(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const std::size_t pad = padding_of(text);
  const std::size_t quads = text.size() / 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out);
  // Whole blocks store 4 bytes past their 24, and every quad but the last
  // is stored as a four-byte word, its fourth byte overwritten by the next
  // quad: both land within the bytes still to come.
  const std::size_t fast = decode_blocks(in, text.size(), to);
  in += fast;
  to += fast / 4 * 3;
  std::uint32_t bad = 0;
  for (std::size_t i = fast / 4; i + 1 < quads; ++i, in += 4, to += 3) {
    const std::uint32_t word = quad_word(in);
    bad |= word;
    std::memcpy(to, &word, 4);
  }
  const std::uint32_t word = last_word(in, pad);
  bad |= word;
  if (bad >= 0x01000000) return false;  // a symbol outside the alphabet ("=" in the body too)
  std::memcpy(to, &word, 3 - pad);
  return true;
}

bool decode_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.resize(decoded_size(text));
  return decode_to(text, out.data());
}

bool decode_relaxed_into(std::string_view text, std::string& out) {
  if (text.find_first_of("\r\n-_") == std::string_view::npos && text.size() % 4 == 0) return decode_into(text, out);
  std::string standard;
  standard.reserve(text.size() + 2);
  bool plus_or_slash = false;
  bool minus_or_underscore = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '+' || c == '/') plus_or_slash = true;
    if (c == '-' || c == '_') {
      minus_or_underscore = true;
      c = c == '-' ? '+' : '/';
    }
    standard.push_back(c);
  }
  if (plus_or_slash && minus_or_underscore) return false;
  // Padding is either whole or left out: "AA=" stays refused.
  if (!standard.empty() && standard.back() != '=') {
    if (standard.size() % 4 == 1) return false;
    standard.append((4 - standard.size() % 4) % 4, '=');
  }
  return decode_into(standard, out);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string bytes;
  if (!decode_into(text, bytes)) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace quorvel::base64
