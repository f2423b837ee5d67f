// One accepted local connection of a port forward: an HTTP/1 server whose
// requests are checked and sent on to a port in the VM, their responses
// streamed back, and an upgrade turned into a byte pipe.
// Internal to the edges: include it only from .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/forward/forward_report.hpp"
#include "domain/tunnel/listen_address.hpp"

namespace quorvel::edges::forward_io {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// What every connection of one forward shares, read-only.
struct ForwardConfig {
  session::Session session;  // endpoint and proxy cache, read for each request
  std::uint16_t guest_port = 0;
  std::shared_ptr<asio::ssl::context> tls;
  rt::Executor* executor = nullptr;  // runs the credential lookups
  Duration guest_timeout = Duration::from_secs(300);
  Duration head_timeout = Duration::from_secs(5);
  Duration body_timeout = Duration::from_secs(5);
  std::uint64_t body_limit = 16ULL * 1024 * 1024;
};

class ForwardConnection : public std::enable_shared_from_this<ForwardConnection> {
 public:
  using Outcome = forward::ForwardOutcome;
  static Outcome crashed(std::string message) { return {{}, Error(ErrorKind::Unexpected, std::move(message))}; }

  ForwardConnection(Strand strand, tcp::socket local, std::shared_ptr<const ForwardConfig> config);

  asio::awaitable<Outcome> run();
  void cut();
  Strand& strand() { return strand_; }

 private:
  struct Exchange;
  asio::awaitable<bool> serve_one(const tunnel::ListenAddress& local, bool& upgraded);
  asio::awaitable<void> reply_local(unsigned status, std::string_view text);
  asio::awaitable<std::optional<std::string>> connect_upstream(const Endpoint& endpoint);
  template <class Up>
  asio::awaitable<bool> exchange_with(Up& up, Exchange& x);
  template <class Up>
  asio::awaitable<void> pipe(Up& up);
  void close_upstream();
  void arm(Duration limit, bool upstream);
  void disarm();
  void end_with(std::string message, std::optional<Error> cause = std::nullopt);

  Strand strand_;
  tcp::socket local_;
  std::shared_ptr<const ForwardConfig> config_;
  beast::flat_buffer local_buffer_;
  beast::flat_buffer up_buffer_;
  tcp::resolver resolver_;
  std::unique_ptr<tcp::socket> up_plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> up_tls_;
  std::string up_key_;  // scheme, host and port the upstream connection reaches
  asio::steady_timer limit_;
  asio::steady_timer event_;  // never expires: cancelled to wake a wait
  bool armed_ = false;
  bool limit_hit_ = false;
  bool cut_ = false;
  Outcome outcome_;
};

}  // namespace quorvel::edges::forward_io
