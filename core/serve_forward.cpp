/*
 * Starts a port forward over a session the caller holds: the listen address is parsed, the holder
 * is resolved to a session, and both go to edges::start_forward with the guest port and connection
 * limit.
 */
#include "core/serve_forward.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

rt::Task<Result<std::shared_ptr<edges::ForwardHandle>>> start_forward(session::HeldSession holder,
                                                                      std::uint16_t guest_port,
                                                                      std::optional<std::string> bind,
                                                                      std::optional<std::uint32_t> max_connections) {
  // The view points into `bind`, which the coroutine frame keeps alive.
  QV_CO_TRY(address, tunnel::parse_listen_address(bind ? std::optional<std::string_view>(*bind) : std::nullopt));
  auto resolving = session::resolve(std::move(holder));
  QV_CO_TRY(resolved, co_await resolving);
  co_return edges::start_forward(std::move(resolved), address, guest_port, max_connections);
}

}  // namespace quorvel::core
