/*
 * Builds the values the host presents when it opens a tunnel connection: the identity prologue,
 * the WebSocket URL and the subprotocol list. The functions share no state, but the same route
 * goes into both the prologue and the URL.
 */
#include "domain/tunnel/link.hpp"

#include <algorithm>

namespace quorvel::tunnel {
namespace {

constexpr std::string_view kNoiseName = "Noise_KK_25519_ChaChaPoly_BLAKE2s";

void strip_all(std::string_view& text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
}

}  // namespace

std::array<std::uint8_t, kPrologueSize> prologue(std::uint16_t guest_port) {
  std::array<std::uint8_t, kPrologueSize> out{};
  std::size_t at = 0;
  // Each text is followed by a zero byte, so neighbouring fields cannot run together. The sizes
  // add up to kPrologueSize: 16 + 34 + 2 + 8 + 2 = 62; changing a text means changing that
  // constant, since nothing here checks the bounds.
  auto put = [&](std::string_view text) {
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += text.size();
    out[at++] = 0;
  };
  put(kPrologueLabel);
  put(kNoiseName);
  put(kProtocolVersion);
  put(kRoute);
  out[at++] = static_cast<std::uint8_t>(guest_port >> 8);
  out[at++] = static_cast<std::uint8_t>(guest_port & 0xff);
  return out;
}

std::string link_url(std::string_view endpoint, std::uint16_t guest_port, bool verified) {
  // Must be read from the untouched endpoint, because the scheme is stripped below.
  const bool plain = endpoint.substr(0, 7) == "http://" || endpoint.substr(0, 5) == "ws://";
  std::string_view host = endpoint;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  strip_all(host, "https://");
  strip_all(host, "http://");
  strip_all(host, "wss://");
  strip_all(host, "ws://");
  std::string url(plain ? "ws://" : "wss://");
  url.append(host).append(kRoute).append("?port=").append(std::to_string(guest_port));
  if (verified) url.append("&identity=true");
  return url;
}

std::vector<std::string> link_subprotocols(std::string_view credential, std::uint16_t guest_port) {
  return {"lambda-dazoduve", "lambda-dazoduve.authentication." + std::string(credential),
          "lambda-dazoduve.port." + std::to_string(guest_port)};
}

}  // namespace quorvel::tunnel
