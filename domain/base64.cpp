#include "domain/base64.hpp"

#include <array>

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

bool decode_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  // Whole quads: four symbols, three bytes. A symbol outside the alphabet
  // (an "=" in the body too) sets the table's high bit, checked once a quad.
  const std::size_t whole = pad == 0 ? text.size() : text.size() - 4;
  for (std::size_t i = 0; i < whole; i += 4, to += 3) {
    const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) & 0x80) return false;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<unsigned char>(n >> 16);
    to[1] = static_cast<unsigned char>(n >> 8);
    to[2] = static_cast<unsigned char>(n);
  }
  if (pad == 0) return true;
  // The last quad, with one or two "=".
  const unsigned char* q = in + whole;
  const std::uint32_t a = kTable[q[0]], b = kTable[q[1]], c = pad == 1 ? kTable[q[2]] : 0;
  if ((a | b | c) & 0x80) return false;
  const std::uint32_t n = (a << 18) | (b << 12) | (c << 6);
  to[0] = static_cast<unsigned char>(n >> 16);
  if (pad == 1) {
    to[1] = static_cast<unsigned char>(n >> 8);
    return (n & 0xFF) == 0;  // stray bits below the last byte
  }
  return (n & 0xFFFF) == 0;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string bytes;
  if (!decode_into(text, bytes)) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace quorvel::base64
