/*
 * Percent-encodes text by copying runs of unreserved bytes whole and escaping the bytes between
 * them. The input must be raw text: '%' is itself escaped, so "%20" would become "%2520".
 */
#include "domain/percent_encoding.hpp"

#include <array>

namespace quorvel {
namespace {

constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['.'] = t['_'] = t['~'] = true;
  return t;
}();

}  // namespace

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative index.
bool is_unreserved(char c) { return kUnreserved[static_cast<unsigned char>(c)]; }

void append_percent_escape(std::string& out, unsigned char byte) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  // The high four bits come first: 0x2F gives "%2F".
  const char escape[3] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0xF]};
  out.append(escape, 3);
}

void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash) {
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_unreserved(c) || (keep_slash && c == '/')) continue;
    out.append(text.data() + run, i - run);
    append_percent_escape(out, static_cast<unsigned char>(c));
    run = i + 1;
  }
  // Flushes what follows the last escape, or the whole text if nothing was escaped. For "a b" the
  // loop wrote "a%20" and this adds "b".
  out.append(text.data() + run, text.size() - run);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text);
  return out;
}

}  // namespace quorvel
