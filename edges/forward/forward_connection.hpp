// One accepted local connection of a port forward: an HTTP/1 server whose
// requests are checked and sent on to a port in the VM, their responses
// streamed back, and an upgrade turned into a byte pipe.
// Internal to the edges.
#pragma once

#include <cstdint>
#include <memory>

#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/forward/forward_report.hpp"
#include "edges/net/asio_forward.hpp"
#include "edges/tunnel/serve_loop.hpp"

namespace quorvel::edges::forward_io {

// What every connection of one forward shares, read-only.
struct ForwardConfig {
  session::Session session;  // endpoint and proxy cache, read for each request
  std::uint16_t guest_port = 0;
  std::shared_ptr<boost::asio::ssl::context> tls;
  rt::Executor* executor = nullptr;  // runs the credential lookups
  Duration guest_timeout = Duration::from_secs(300);
  Duration head_timeout = Duration::from_secs(5);
  Duration body_timeout = Duration::from_secs(5);
  std::uint64_t body_limit = 16ULL * 1024 * 1024;
};

// A port forward's connections: each accepted one served as an HTTP/1 proxy.
serve::ConnectionKind<forward::ForwardOutcome> forward_connections(std::shared_ptr<const ForwardConfig> config);

}  // namespace quorvel::edges::forward_io
