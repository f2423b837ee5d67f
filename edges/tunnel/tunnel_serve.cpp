/*
 * Starts a tunnel by binding the local listener, putting the TLS context and options into one
 * shared read-only configuration, and handing both to the serve loop, whose state the returned
 * handle owns.
 */
#include "edges/tunnel/tunnel_serve.hpp"

#include <boost/asio/ssl/context.hpp>

#include "domain/result.hpp"
#include "edges/net/tls_client_context.hpp"
#include "edges/runtime/asio_runtime.hpp"
#include "edges/tunnel/serve_loop.hpp"
#include "edges/tunnel/tunnel_connection.hpp"

namespace quorvel::edges {

Result<std::shared_ptr<TunnelHandle>> start_tunnel(session::Session session, const tunnel::ListenAddress& address,
                                                   TunnelOptions options) {
  AsioRuntime& runtime = current_asio_runtime();
  QV_TRY(bound, serve::bind_listener(runtime.io(), address));
  std::shared_ptr<boost::asio::ssl::context> tls;
  try {
    tls = net::client_tls_context();
  } catch (const std::exception& e) {
    return Error(ErrorKind::Unexpected, e.what());
  }
  // The runtime goes in as a raw pointer, so it has to outlive every connection that uses this
  // configuration.
  auto config = std::make_shared<const tunnel_io::TunnelConfig>(tunnel_io::TunnelConfig{
      session, options.guest_port, std::move(options.identity), std::move(options.noise), std::move(tls), &runtime});
  // Captures its own copy of the session, so it stays callable after this function returns; a
  // missing count reads as 0.
  auto mint_count = [session] { return session.proxy_mint_count().value_or(0); };
  auto loop = serve::serve<tunnel::TunnelReport>(std::move(bound), tunnel_io::tunnel_connections(std::move(config)),
                                                 options.max_connections, mint_count);
  return std::make_shared<TunnelHandle>(std::move(loop));
}

}  // namespace quorvel::edges
