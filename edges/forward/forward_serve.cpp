/*
 * Starts a port forward: binds the local listener, prepares the TLS context and the settings its
 * connections share, and passes them to the serve loop, which the returned handle wraps.
 */
#include "edges/forward/forward_serve.hpp"

#include <boost/asio/ssl/context.hpp>

#include "domain/result.hpp"
#include "edges/forward/forward_connection.hpp"
#include "edges/net/tls_client_context.hpp"
#include "edges/runtime/asio_runtime.hpp"
#include "edges/tunnel/serve_loop.hpp"

namespace quorvel::edges {

Result<std::shared_ptr<ForwardHandle>> start_forward(session::Session session, const tunnel::ListenAddress& address,
                                                     std::uint16_t guest_port,
                                                     std::optional<std::uint32_t> max_connections,
                                                     ForwardLimits limits) {
  AsioRuntime& runtime = current_asio_runtime();
  QV_TRY(bound, serve::bind_listener(runtime.io(), address));
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Building the context can throw, while callers expect failures in the Result, so the exception
  // is turned into an Error.
  try {
    tls = net::client_tls_context();
  } catch (const std::exception& e) {
    return Error(ErrorKind::Unexpected, std::string("could not build the forwarder's HTTP client: ") + e.what());
  }
  // The executor is held as a plain pointer to the current runtime, so the runtime must outlive
  // the forward's connections.
  auto config = std::make_shared<const forward_io::ForwardConfig>(
      forward_io::ForwardConfig{session, guest_port, std::move(tls), &runtime, limits.guest_timeout,
                                limits.head_timeout, limits.body_timeout, limits.body_limit});
  // Holds its own copy of the session; a session without a count reports 0.
  auto mint_count = [session] { return session.proxy_mint_count().value_or(0); };
  auto loop = serve::serve<forward::PortForwardReport>(
      std::move(bound), forward_io::forward_connections(std::move(config)), max_connections, mint_count);
  return std::make_shared<ForwardHandle>(std::move(loop));
}

}  // namespace quorvel::edges
