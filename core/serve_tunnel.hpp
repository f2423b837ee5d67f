// Wiring of tunnels: the session a caller holds, the listen address and the
// Noise handshake of verified connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/session/held.hpp"
#include "edges/tunnel/tunnel_serve.hpp"

namespace quorvel::core {

// Parses `bind` (before the session is touched), resolves the session the
// holder reaches, binds and starts the tunnel's loop.
rt::Task<Result<std::shared_ptr<edges::TunnelHandle>>> start_tunnel(session::HeldSession holder,
                                                                    std::uint16_t guest_port,
                                                                    std::optional<std::string> bind,
                                                                    std::optional<TunnelIdentity> identity,
                                                                    std::optional<std::uint32_t> max_connections);

}  // namespace quorvel::core
