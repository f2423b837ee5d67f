#include "domain/base64.hpp"

#include <array>
#include <cstring>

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

}  // namespace

bool decode_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t quads = text.size() / 4;
  // One byte of room past the end: every quad but the last is stored as a
  // four-byte word, its fourth byte overwritten by the next quad.
  out.resize(quads * 3 + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i + 1 < quads; ++i, in += 4, to += 3) {
    const std::uint32_t word = quad_word(in);
    bad |= word;
    std::memcpy(to, &word, 4);
  }
  // The last quad, with up to two "=".
  std::uint32_t word;
  if (pad == 0) {
    word = quad_word(in);
  } else {
    const std::uint32_t third = pad == 1 ? kPlace2[in[2]] : 0;
    word = kPlace0[in[0]] | kPlace1[in[1]] | third;
    // Stray bits below the last byte.
    if ((pad == 1 && (word & 0xFF0000) != 0) || (pad == 2 && (word & 0xFFFF00) != 0)) return false;
  }
  bad |= word;
  if (bad >= 0x01000000) return false;  // a symbol outside the alphabet ("=" in the body too)
  std::memcpy(to, &word, 3);
  out.resize(quads * 3 - pad);
  return true;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string bytes;
  if (!decode_into(text, bytes)) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace quorvel::base64
