// The port forward's Host check and the listen-address parser: any text is
// refused or accepted, never read past; an accepted listen address reads
// back as a text that parses to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "domain/forward/forward_rules.hpp"
#include "domain/tunnel/listen_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = tunnel::parse_listen_address(input);
  if (parsed.ok()) {
    const std::string text = parsed->text();
    auto again = tunnel::parse_listen_address(std::string_view(text));
    if (!again.ok() || again->bytes != parsed->bytes || again->port != parsed->port || again->v6 != parsed->v6)
      std::abort();
  }
  static const auto loopback = tunnel::parse_listen_address(std::string_view("127.0.0.1:8080")).value();
  static const auto wildcard = tunnel::parse_listen_address(std::string_view("[::]:80")).value();
  const std::vector<std::string_view> one{input};
  (void)forward::host_names_local(one, loopback);
  (void)forward::host_names_local(one, wildcard);
  (void)forward::declared_length(input);
  return 0;
}
