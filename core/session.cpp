/*
 * Turns endpoints and tokens into guest sessions. Both session functions fill a session::Builder
 * and finish it through SessionBuilder::build, which supplies factories for the HTTP backend and
 * the clock. An attached session first gets its region's client and port, and hands that client to
 * the minter.
 */
#include "core/session.hpp"

#include "app/session/control_minter.hpp"
#include "core/composition_root.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"
#include "edges/system/runtime_clock.hpp"
#include "edges/system/system_adapters.hpp"

namespace quorvel::core {

Result<session::Session> SessionBuilder::build(session::Builder builder) {
  // A factory, not a backend: the builder supplies the endpoint and timeout, and an adapter
  // failure comes back as the Result's error.
  auto backends = [](std::string_view endpoint, Duration timeout) -> Result<std::shared_ptr<SessionBackend>> {
    edges::SystemAdapters adapters;
    QV_TRY(backend, adapters.http_backend(endpoint, timeout));
    return std::shared_ptr<SessionBackend>(std::move(backend));
  };
  auto clocks = []() -> std::shared_ptr<Clock> { return std::make_shared<edges::RuntimeClock>(); };
  return builder.build(backends, clocks);
}

Result<RegionBackend> session_backend_for_region(const Region& region, std::optional<std::uint16_t> port) {
  QV_TRY(client, control_plane_for_region(region));
  RegionBackend backend{std::move(client), 0};
  // Read through `backend.client` because `client` has been moved from. A given port then replaces
  // this default: 8080 is used as it is, 0 fails the check.
  backend.port = backend.client->agent_port;
  if (port) {
    QV_CHECK(control::check_port_number("port", *port));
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
  // An unset timeout leaves the builder's own value in place; zero is refused before a client is
  // made.
  if (request_timeout && *request_timeout == Duration{})
    return Error::invalid_arg("request timeout must be positive");
  QV_TRY(backend, session_backend_for_region(region, port));
  session::Builder builder(std::move(endpoint), std::move(agent_token));
  builder.with_port(backend.port);
  if (request_timeout) builder.with_request_timeout(*request_timeout);
  builder.with_token_minter(session::control_plane_minter(std::move(backend.client), std::move(zarizov_id)));
  return SessionBuilder::build(std::move(builder));
}

}  // namespace quorvel::core
