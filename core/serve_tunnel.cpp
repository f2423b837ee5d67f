/*
 * Starts a tunnel over a session the caller holds: the listen address is parsed, the holder is
 * resolved, and both go to edges::start_tunnel with an options record carrying the guest port,
 * identity, connection limit and handshake.
 */
#include "core/serve_tunnel.hpp"

#include "domain/result.hpp"
#include "edges/crypto/noise_kk.hpp"

namespace quorvel::core {

rt::Task<Result<std::shared_ptr<edges::TunnelHandle>>> start_tunnel(session::HeldSession holder,
                                                                    std::uint16_t guest_port,
                                                                    std::optional<std::string> bind,
                                                                    std::optional<TunnelIdentity> identity,
                                                                    std::optional<std::uint32_t> max_connections) {
  QV_CO_TRY(address, tunnel::parse_listen_address(bind ? std::optional<std::string_view>(*bind) : std::nullopt));
  auto resolving = session::resolve(std::move(holder));
  QV_CO_TRY(resolved, co_await resolving);
  edges::TunnelOptions options;
  options.guest_port = guest_port;
  options.identity = std::move(identity);
  options.max_connections = max_connections;
  // Set whether or not an identity was given, so the choice between plain and verified connections
  // is not made here.
  options.noise = edges::make_noise_kk();
  co_return edges::start_tunnel(std::move(resolved), address, std::move(options));
}

}  // namespace quorvel::core
