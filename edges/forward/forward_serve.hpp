// Port forwards: a local TCP listener served as an HTTP/1 and WebSocket
// reverse proxy to one port in the VM, until stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/forward/forward_report.hpp"
#include "domain/result.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "edges/tunnel/serve_shared.hpp"

namespace quorvel::edges {

// The limits of one forward; tests shorten them.
struct ForwardLimits {
  Duration guest_timeout = Duration::from_secs(300);
  Duration head_timeout = Duration::from_secs(5);
  Duration body_timeout = Duration::from_secs(5);
  std::uint64_t body_limit = 16ULL * 1024 * 1024;
};

// What the Python PortForward holds.
using ForwardHandle = ServeHandle<forward::PortForwardReport>;

Result<std::shared_ptr<ForwardHandle>> start_forward(session::Session session, const tunnel::ListenAddress& address,
                                                     std::uint16_t guest_port,
                                                     std::optional<std::uint32_t> max_connections,
                                                     ForwardLimits limits = {});

}  // namespace quorvel::edges
