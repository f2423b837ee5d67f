#include "core/session.hpp"

#include "app/session/control_minter.hpp"
#include "core/composition_root.hpp"
#include "domain/control/launch_request.hpp"
#include "edges/system/runtime_clock.hpp"
#include "edges/system/system_adapters.hpp"

namespace quorvel::core {

Result<session::Session> SessionBuilder::build(session::Builder builder) {
  auto backends = [](std::string_view endpoint, Duration timeout) -> Result<std::shared_ptr<SessionBackend>> {
    edges::SystemAdapters adapters;
    auto backend = adapters.http_backend(endpoint, timeout);
    if (!backend.ok()) return std::move(backend).error();
    return std::shared_ptr<SessionBackend>(std::move(backend).value());
  };
  auto clocks = []() -> std::shared_ptr<Clock> { return std::make_shared<edges::RuntimeClock>(); };
  return builder.build(backends, clocks);
}

Result<RegionBackend> session_backend_for_region(const Region& region, std::optional<std::uint16_t> port) {
  auto client = control_plane_for_region(region);
  if (!client.ok()) return std::move(client).error();
  RegionBackend backend{std::move(client).value(), 0};
  backend.port = backend.client->agent_port;
  if (port) {
    if (auto checked = control::check_port_number("port", *port); !checked.ok()) return std::move(checked).error();
    backend.port = *port;
  }
  return backend;
}

Result<session::Session> direct_session(std::string endpoint, std::string agent_token) {
  return SessionBuilder::build(session::Builder(std::move(endpoint), std::move(agent_token)));
}

Result<session::Session> attach_session(const Region& region, std::string zarizov_id, std::string endpoint,
                                        std::string agent_token, std::optional<std::uint16_t> port,
                                        std::optional<Duration> request_timeout) {
  if (request_timeout && *request_timeout == Duration{})
    return Error::invalid_arg("request timeout must be positive");
  auto backend = session_backend_for_region(region, port);
  if (!backend.ok()) return std::move(backend).error();
  session::Builder builder(std::move(endpoint), std::move(agent_token));
  builder.with_port(backend->port);
  if (request_timeout) builder.with_request_timeout(*request_timeout);
  builder.with_token_minter(session::control_plane_minter(std::move(backend->client), std::move(zarizov_id)));
  return SessionBuilder::build(std::move(builder));
}

}  // namespace quorvel::core
