/*
 * Converts between the text of a listening address and its binary form. Parsing splits off the
 * port, lets brackets select IPv6 and leaves the address itself to inet_pton, so no name lookup
 * takes place; each refusal goes through one helper that quotes the input.
 */
#include "domain/tunnel/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace quorvel::tunnel {
namespace {

Error refused(std::string_view text, std::string_view why) {
  return Error::invalid_arg(std::string(text) + " is not a local address to listen on, such as 127.0.0.1:0: " +
                            std::string(why));
}

}  // namespace

std::string ListenAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  std::string host(buffer);
  if (v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

bool ListenAddress::loopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

Result<ListenAddress> parse_listen_address(std::optional<std::string_view> text) {
  ListenAddress out;
  if (!text) {
    out.bytes[0] = 127;
    out.bytes[3] = 1;
    return out;
  }
  std::string_view t = *text;
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80".
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return refused(t, "invalid socket address syntax");
  std::string_view host = t.substr(0, colon);
  std::string_view port = t.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return refused(t, "invalid socket address syntax");
    host = host.substr(1, host.size() - 2);
    out.v6 = true;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x". Port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return refused(t, "invalid socket address syntax");
  out.port = static_cast<std::uint16_t>(value);
  const std::string host_text(host);
  // inet_pton needs a terminated string, hence the copy. A "%" would introduce an IPv6 zone, which
  // ListenAddress has no field for.
  if (host_text.find('%') != std::string::npos ||
      inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), out.bytes.data()) != 1)
    return refused(t, "invalid socket address syntax");
  return out;
}

}  // namespace quorvel::tunnel
