// One accepted local connection of a tunnel, carried over one WebSocket.
// Internal to the edges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/ports/noise.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/tunnel/report.hpp"
#include "domain/validation.hpp"
#include "edges/net/asio_forward.hpp"
#include "edges/tunnel/serve_loop.hpp"

namespace quorvel::edges::tunnel_io {

// What every connection of one tunnel shares, read-only.
struct TunnelConfig {
  session::Session session;  // endpoint, agent token and proxy cache, read at each open
  std::uint16_t guest_port = 0;
  std::optional<TunnelIdentity> identity;
  std::shared_ptr<const NoiseKk> noise;
  std::shared_ptr<boost::asio::ssl::context> tls;
  rt::Executor* executor = nullptr;  // runs the credential lookups
};

// A tunnel's connections: each accepted one carried over its own WebSocket.
serve::ConnectionKind<tunnel::ConnectionOutcome> tunnel_connections(std::shared_ptr<const TunnelConfig> config);

}  // namespace quorvel::edges::tunnel_io
