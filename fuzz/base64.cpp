// Base64: decoding any text stays within it, both decoders agree, whatever decodes encodes back to
// the same text (strict decoding leaves one spelling per byte string), and
// every byte string survives encoding and decoding. The relaxed decoder takes
// whatever the strict one takes, to the same bytes, and reads the URL-safe,
// unpadded, line-broken spelling of every byte string back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "domain/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer hands over an allocation of exactly `size` bytes: any read past
  // it is reported by AddressSanitizer.
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto bytes = quorvel::base64::decode(input);
  if (bytes) {
    if (quorvel::base64::encode(std::span<const std::uint8_t>(*bytes)) != input) std::abort();
  }
  // The one-pass decoder into a string agrees with it.
  std::string into = "left over";
  const bool decoded = quorvel::base64::decode_into(input, into);
  if (decoded != bytes.has_value() ||
      (decoded && into != std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    std::abort();

  std::string relaxed;
  if (quorvel::base64::decode_relaxed_into(input, relaxed)) {
    if (decoded && relaxed != into) std::abort();
  } else if (decoded) {
    std::abort();
  }

  const std::string encoded = quorvel::base64::encode(std::span<const std::uint8_t>(data, size));
  if (encoded.size() != (size + 2) / 3 * 4 || quorvel::base64::encode(input) != encoded) std::abort();
  auto back = quorvel::base64::decode(encoded);
  if (!back || std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != input) std::abort();

  std::string loose;
  for (std::size_t i = 0; i < encoded.size() && encoded[i] != '='; ++i) {
    if (i % 64 == 63) loose += "\r\n";
    loose += encoded[i] == '+' ? '-' : encoded[i] == '/' ? '_' : encoded[i];
  }
  if (!quorvel::base64::decode_relaxed_into(loose, relaxed) || relaxed != input) std::abort();
  return 0;
}
