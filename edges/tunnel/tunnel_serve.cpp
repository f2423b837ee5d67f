#include "edges/tunnel/tunnel_serve.hpp"

#include "domain/result.hpp"
#include "edges/net/tls_client_context.hpp"
#include "edges/runtime/asio_runtime.hpp"
#include "edges/tunnel/serve_loop.hpp"
#include "edges/tunnel/tunnel_connection.hpp"

namespace quorvel::edges {

using TunnelLoop = serve::Loop<tunnel_io::Connection, tunnel::TunnelReport, tunnel_io::TunnelConfig>;

TunnelHandle::TunnelHandle(std::shared_ptr<ServeSlot<tunnel::TunnelReport>> state) : state_(std::move(state)) {}

TunnelHandle::~TunnelHandle() {
  state_->fire_stop();
  state_->fire_cut();
}

std::string TunnelHandle::local_address() const { return state_->address(); }

bool TunnelHandle::running() const { return !state_->done(); }

rt::Task<tunnel::TunnelReport> TunnelHandle::stop(std::optional<Duration> timeout) {
  auto state = state_;
  auto stopping = stop_and_wait(state, timeout);
  co_await stopping;
  co_return state->copy();
}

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
  auto config = std::make_shared<const tunnel_io::TunnelConfig>(tunnel_io::TunnelConfig{
      session, options.guest_port, std::move(options.identity), std::move(options.noise), std::move(tls), &runtime});
  auto mint_count = [session] { return session.proxy_mint_count().value_or(0); };
  auto loop = std::make_shared<TunnelLoop>(runtime.io(), std::move(bound.first), std::move(bound.second),
                                           std::move(config), options.max_connections, mint_count);
  loop->start();
  return std::make_shared<TunnelHandle>(loop);
}

}  // namespace quorvel::edges
