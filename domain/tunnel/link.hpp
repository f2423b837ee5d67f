// What the host sends to open one tunnel connection: the WebSocket URL, the
// subprotocols that carry the proxy credential, the identity prologue and
// the ready marker.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tunnel {

// The fixed texts both ends of a verified tunnel agree on.
inline constexpr std::string_view kPrologueLabel = "rozovu-tcp-link";       // 15 bytes
inline constexpr std::string_view kReadyMarker = "rozovu-tunnel-ready/2";  // 21 bytes
inline constexpr std::string_view kProtocolVersion = "2";
inline constexpr std::string_view kRoute = "/v1/tcp";

inline constexpr std::size_t kPrologueSize = 62;

// Label, 0, "Noise_KK_25519_ChaChaPoly_BLAKE2s", 0, version, 0, route, 0,
// guest port big-endian.
std::array<std::uint8_t, kPrologueSize> prologue(std::uint16_t guest_port);

// "ws" for an endpoint beginning with "http://" or "ws://", "wss" otherwise;
// the host part is the endpoint without trailing "/" and without any
// leading scheme; then "/v1/tcp?port=N", plus "&identity=true" when verified.
std::string link_url(std::string_view endpoint, std::uint16_t guest_port, bool verified);

// The three subprotocols that carry a proxy credential, in offer order.
std::vector<std::string> link_subprotocols(std::string_view credential, std::uint16_t guest_port);

// The capability byte the host sends in its first handshake message: it
// sends the end-of-stream marker.
inline constexpr std::uint8_t kHostSendsEnd = 1;

}  // namespace quorvel::tunnel
