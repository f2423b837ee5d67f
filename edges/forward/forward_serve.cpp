#include "edges/forward/forward_serve.hpp"

#include "domain/result.hpp"
#include "edges/forward/forward_connection.hpp"
#include "edges/net/tls_client_context.hpp"
#include "edges/runtime/asio_runtime.hpp"
#include "edges/tunnel/serve_loop.hpp"

namespace quorvel::edges {

using ForwardLoop =
    serve::Loop<forward_io::ForwardConnection, forward::PortForwardReport, forward_io::ForwardConfig>;

ForwardHandle::ForwardHandle(std::shared_ptr<ServeSlot<forward::PortForwardReport>> state) : state_(std::move(state)) {}

ForwardHandle::~ForwardHandle() {
  state_->fire_stop();
  state_->fire_cut();
}

std::string ForwardHandle::local_address() const { return state_->address(); }

bool ForwardHandle::running() const { return !state_->done(); }

rt::Task<forward::PortForwardReport> ForwardHandle::stop(std::optional<Duration> timeout) {
  auto state = state_;
  auto stopping = stop_and_wait(state, timeout);
  co_await stopping;
  co_return state->copy();
}

Result<std::shared_ptr<ForwardHandle>> start_forward(session::Session session, const tunnel::ListenAddress& address,
                                                     std::uint16_t guest_port,
                                                     std::optional<std::uint32_t> max_connections,
                                                     ForwardLimits limits) {
  AsioRuntime& runtime = current_asio_runtime();
  QV_TRY(bound, serve::bind_listener(runtime.io(), address));
  std::shared_ptr<boost::asio::ssl::context> tls;
  try {
    tls = net::client_tls_context();
  } catch (const std::exception& e) {
    return Error(ErrorKind::Unexpected, std::string("could not build the forwarder's HTTP client: ") + e.what());
  }
  auto config = std::make_shared<const forward_io::ForwardConfig>(
      forward_io::ForwardConfig{session, guest_port, std::move(tls), &runtime, limits.guest_timeout,
                                limits.head_timeout, limits.body_timeout, limits.body_limit});
  auto mint_count = [session] { return session.proxy_mint_count().value_or(0); };
  auto loop = std::make_shared<ForwardLoop>(runtime.io(), std::move(bound.first), std::move(bound.second),
                                            std::move(config), max_connections, mint_count);
  loop->start();
  return std::make_shared<ForwardHandle>(loop);
}

}  // namespace quorvel::edges
