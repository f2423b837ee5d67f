#include "core/serve_forward.hpp"

namespace quorvel::core {

rt::Task<Result<std::shared_ptr<edges::ForwardHandle>>> start_forward(session::HeldSession holder,
                                                                      std::uint16_t guest_port,
                                                                      std::optional<std::string> bind,
                                                                      std::optional<std::uint32_t> max_connections) {
  auto address = tunnel::parse_listen_address(bind ? std::optional<std::string_view>(*bind) : std::nullopt);
  if (!address.ok()) co_return std::move(address).error();
  auto resolving = session::resolve(std::move(holder));
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  co_return edges::start_forward(std::move(resolved).value(), *address, guest_port, max_connections);
}

}  // namespace quorvel::core
