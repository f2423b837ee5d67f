// The local address a tunnel or forward listens on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::tunnel {

struct ListenAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::uint16_t port = 0;

  // "127.0.0.1:8080" or "[::1]:8080".
  std::string text() const;
  bool loopback() const;
};

// None gives 127.0.0.1 port 0. Otherwise a literal "a.b.c.d:port" or
// "[v6]:port"; host names are refused with InvalidArg "{} is not a local
// address to listen on, such as 127.0.0.1:0: {}".
Result<ListenAddress> parse_listen_address(std::optional<std::string_view> text);

}  // namespace quorvel::tunnel
