// Tunnels: a local TCP listener whose every accepted connection becomes one
// WebSocket to a port in the VM (verified by the identity handshake when an
// identity is given), served on the shared runtime until stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/noise.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "domain/tunnel/report.hpp"
#include "domain/validation.hpp"
#include "edges/tunnel/serve_shared.hpp"

namespace quorvel::edges {

struct TunnelOptions {
  std::uint16_t guest_port = 0;
  std::optional<TunnelIdentity> identity;  // present: every connection is verified
  std::optional<std::uint32_t> max_connections;
  std::shared_ptr<const NoiseKk> noise;  // the handshake of verified connections
};

// What the Python Tunnel holds.
using TunnelHandle = ServeHandle<tunnel::TunnelReport>;

// Binds `address` and starts the loop on the runtime running the caller.
// Connections read the session's endpoint and proxy cache when they open, so
// they follow a resume. Bind failures are InvalidArg, an unreadable bound
// address Unexpected.
Result<std::shared_ptr<TunnelHandle>> start_tunnel(session::Session session, const tunnel::ListenAddress& address,
                                                   TunnelOptions options);

}  // namespace quorvel::edges
