// Percent-encoding of path segments, query and form values: the output holds
// only unreserved characters and "%XX" escapes with upper-case hex, and
// decoding it gives back the input byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/control/paths.hpp"
#include "domain/percent_encoding.hpp"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The input the encoding stands for; aborts on anything an encoder must not
// write ('/' is written as itself only when `slash` says it may be).
std::string decode_or_abort(std::string_view encoded, bool slash) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (unreserved(c) || (slash && c == '/')) {
      out.push_back(c);
      continue;
    }
    if (c != '%' || i + 2 >= encoded.size()) std::abort();
    int hi = upper_hex_value(encoded[i + 1]);
    int lo = upper_hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) std::abort();
    char byte = static_cast<char>(hi * 16 + lo);
    if (unreserved(byte) || (slash && byte == '/')) std::abort();  // written as itself
    out.push_back(byte);
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = quorvel::percent_encode(input);
  if (decode_or_abort(encoded, false) != input) std::abort();
  std::string path = "/";
  quorvel::append_percent_encoded(path, input, /*keep_slash=*/true);
  if (decode_or_abort(path, true) != "/" + std::string(input)) std::abort();

  // A path segment is the same encoding, "." and ".." excepted.
  auto segment = quorvel::control::path_segment("the id", input);
  if (input == "." || input == "..") {
    if (segment.ok()) std::abort();
  } else if (!segment.ok() || segment.value() != encoded) {
    std::abort();
  }
  return 0;
}
