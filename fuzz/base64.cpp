// Base64: decoding any text stays within it, both decoders agree, whatever decodes encodes back to
// the same text (strict decoding leaves one spelling per byte string), and
// every byte string survives encoding and decoding.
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

  const std::string encoded = quorvel::base64::encode(std::span<const std::uint8_t>(data, size));
  if (encoded.size() != (size + 2) / 3 * 4 || quorvel::base64::encode(input) != encoded) std::abort();
  auto back = quorvel::base64::decode(encoded);
  if (!back || std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != input) std::abort();
  return 0;
}
