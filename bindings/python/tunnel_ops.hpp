// The Session rows that start a tunnel or a port forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/session/held.hpp"
#include "bindings/python/classes.hpp"
#include "core/serve_forward.hpp"
#include "core/serve_tunnel.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"

namespace quorvel::bindings {

// Starts a tunnel or a port forward for a held session and wraps the running result in a box type.
// Both coroutines take their arguments by value, so a suspended start owns its session holder and
// strings and does not depend on the caller's frame. Control goes from here into the matching core
// start, and a failure at any step comes back as the Result's error with no box made.
inline constexpr const char* kTunnelDoc =
    "Serves a local TCP port as a tunnel to `guest_port` in the VM and returns the running `Tunnel` at once. "
    "Each local connection gets a WebSocket of its own; with `verify_identity` (a `TunnelIdentity`) each first "
    "proves that the far end is the daemon of the VM that identity was launched with. `bind` is the \"host:port\" "
    "to listen on (127.0.0.1 with a port the system picks when None); `max_connections` stops accepting after "
    "that many. Whoever connects to the local port uses this session's credentials.";

// The port check comes first, so a refused `guest_port` returns its error while the holder is
// still untouched and nothing has been started. An empty `bind`, `identity` or `max_connections`
// is handed on as empty: the defaults are not filled in here.
inline rt::Task<Result<TunnelBox>> start_tunnel_box(session::HeldSession holder, std::uint16_t guest_port,
                                                    std::optional<std::string> bind,
                                                    std::optional<TunnelIdentity> identity,
                                                    std::optional<std::uint32_t> max_connections) {
  QV_CO_CHECK(control::check_port_number("guest_port", guest_port));
  auto starting = core::start_tunnel(std::move(holder), guest_port, std::move(bind), std::move(identity),
                                     max_connections);
  // A failed start leaves the coroutine at this line, so the box below is built only around a
  // tunnel that did start.
  QV_CO_TRY(started, co_await starting);
  co_return TunnelBox{std::move(started)};
}

inline constexpr const char* kPortForwardDoc =
    "Serves a local TCP port as an HTTP and WebSocket forward to `guest_port` in the VM and returns the running "
    "`PortForward` at once. Requests must name the local address in their Host; each is sent on with this "
    "session's proxy credential (never its agent token), and the VM's answer streams back. `bind` is the "
    "\"host:port\" to listen on (127.0.0.1 with a port the system picks when None); `max_connections` stops "
    "accepting after that many.";

// Takes no identity, unlike the tunnel start. The holder is moved into the core start, and the box
// takes over the started forward once the await has succeeded.
inline rt::Task<Result<ForwardBox>> start_forward_box(session::HeldSession holder, std::uint16_t guest_port,
                                                      std::optional<std::string> bind,
                                                      std::optional<std::uint32_t> max_connections) {
  auto starting = core::start_forward(std::move(holder), guest_port, std::move(bind), max_connections);
  QV_CO_TRY(started, co_await starting);
  co_return ForwardBox{std::move(started)};
}

}  // namespace quorvel::bindings
