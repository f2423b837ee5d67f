// The listener loop shared by tunnels and port forwards: a biased accept
// phase (the stop signal first, then finished connections, then the next
// accepted one), a drain phase that the cut signal shortens, and one report.
// Internal to the edges.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/unique_function.hpp"
#include "domain/result.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "edges/net/asio_forward.hpp"
#include "edges/tunnel/serve_shared.hpp"

namespace quorvel::edges::serve {

// One accepted connection as the loop drives it.
template <class Outcome>
class Connection {
 public:
  virtual ~Connection() = default;
  // Runs the connection on its own strand until it ends; `ended` is then
  // called once, from any thread, with the exception that ended it, if one
  // did, and its outcome.
  virtual void start(rt::UniqueFunction<void(std::exception_ptr, Outcome)> ended) = 0;
  // Ends the connection at once; its outcome is then to be read as cut.
  virtual void cut() = 0;
};

// What a loop serves: a connection for each accepted socket.
template <class Outcome>
struct ConnectionKind {
  // The connection of `socket`, which belongs to `io`.
  std::function<std::shared_ptr<Connection<Outcome>>(boost::asio::io_context& io, net::TcpSocket&& socket)> make;
  // The outcome of a connection that an exception ended.
  Outcome (*crashed)(std::string message) = nullptr;
};

// A bound listening socket, not yet served.
class Listener {
 public:
  struct Acceptor;
  Listener(std::unique_ptr<Acceptor> acceptor, std::string address);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address, "host:port".
  const std::string& address() const { return address_; }
  std::unique_ptr<Acceptor> take_acceptor();

 private:
  std::unique_ptr<Acceptor> acceptor_;
  std::string address_;
};

// Binds and listens (SO_REUSEADDR, backlog 128): InvalidArg "could not bind
// ..." on failure; the bound address, or Unexpected "the listener has no
// address: ...".
Result<Listener> bind_listener(boost::asio::io_context& io, const tunnel::ListenAddress& address);

// Starts the loop serving `listener`, each accepted socket by a connection of
// `kind`, until stopped or `max_connections` have been served. The report's
// proxy_token_mints is `mint_count()` when the loop finishes. Report is
// tunnel::TunnelReport (with tunnel::ConnectionOutcome) or
// forward::PortForwardReport (with forward::ForwardOutcome).
template <class Report, class Outcome>
std::shared_ptr<ServeSlot<Report>> serve(Listener listener, ConnectionKind<Outcome> kind,
                                         std::optional<std::uint32_t> max_connections,
                                         std::function<std::uint64_t()> mint_count);

}  // namespace quorvel::edges::serve
