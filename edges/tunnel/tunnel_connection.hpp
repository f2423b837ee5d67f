// One accepted local connection of a tunnel, carried over one WebSocket.
// Internal to the edges: include it only from .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/ports/noise.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/tunnel/report.hpp"
#include "domain/validation.hpp"
#include "edges/websocket/ws_client.hpp"

namespace quorvel::edges::tunnel_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ws::Strand;

// What every connection of one tunnel shares, read-only.
struct TunnelConfig {
  session::Session session;  // endpoint, agent token and proxy cache, read at each open
  std::uint16_t guest_port = 0;
  std::optional<TunnelIdentity> identity;
  std::shared_ptr<const NoiseKk> noise;
  std::shared_ptr<asio::ssl::context> tls;
  rt::Executor* executor = nullptr;  // runs the credential lookups
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Outcome = tunnel::ConnectionOutcome;
  static Outcome crashed(std::string message) { return tunnel::Failed{Error(ErrorKind::Unexpected, std::move(message))}; }

  // `local` must belong to `strand`'s io_context; everything runs on `strand`.
  Connection(Strand strand, tcp::socket local, std::shared_ptr<const TunnelConfig> config);

  // Opens the link and pumps both ways until the connection ends.
  asio::awaitable<tunnel::ConnectionOutcome> run();

  // Ends the connection at once from any thread; run() then returns soon,
  // and its outcome is to be read as cut.
  void cut();

  Strand& strand() { return strand_; }

 private:
  struct Ready;
  asio::awaitable<std::optional<tunnel::ConnectionOutcome>> open();
  asio::awaitable<std::optional<tunnel::ConnectionOutcome>> identity_handshake();
  template <class Stream>
  asio::awaitable<void> pump(Stream& stream);
  template <class Stream>
  asio::awaitable<void> upload(Stream& stream);
  template <class Stream>
  asio::awaitable<void> download(Stream& stream);
  // The error's text, or none once the frame went out.
  template <class Stream>
  asio::awaitable<std::optional<std::string>> send(Stream& stream, std::span<const std::uint8_t> bytes);
  // Reads one whole message of fewer than 65,536 bytes into `into`.
  template <class Stream>
  asio::awaitable<boost::system::error_code> read_message(Stream& stream, NoiseBytes& into, bool& too_long);
  void arm_limit();
  template <class Stream>
  asio::awaitable<void> finish(Stream& stream, bool marker);
  asio::awaitable<void> wait_event();
  void notify();
  bool verified() const { return config_->identity.has_value(); }
  tunnel::ConnectionOutcome unproven_or_truncated(std::optional<std::uint16_t> code) const;
  void end_local(bool reset);

  Strand strand_;
  tcp::socket local_;
  std::shared_ptr<const TunnelConfig> config_;
  asio::steady_timer event_;  // never expires: cancelled to wake waiters
  asio::steady_timer open_limit_;
  std::unique_ptr<ws::Link> link_;
  std::unique_ptr<NoiseTransport> transport_;
  bool peer_sends_end_ = false;
  enum class Finish : std::uint8_t { None, Close, MarkerAndClose };
  void decide(tunnel::ConnectionOutcome outcome, Finish finish);
  Finish finish_ = Finish::None;
  bool credential_ready_ = false;
  bool limit_armed_ = false;
  bool cut_ = false;
  bool timed_out_ = false;
  bool writing_ = false;
  bool local_ended_ = false;  // this side sent its end-of-stream marker
  bool peer_ended_ = false;   // the daemon's marker arrived
  int running_ = 0;
  std::optional<tunnel::ConnectionOutcome> outcome_;
};

}  // namespace quorvel::edges::tunnel_io
