// WebSocket client links (Boost.Beast) over plain TCP or verified TLS.
// Internal to the edges: whoever visits a link's stream includes Beast's
// WebSocket stream itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/url.hpp"
#include "edges/net/asio_forward.hpp"

namespace quorvel::edges::ws {

using PlainStream = net::WebSocket<net::TcpSocket>;
using TlsStream = net::WebSocket<net::TlsSocket>;

// What the opening request carries besides the RFC 6455 headers.
struct Offer {
  std::vector<std::string> subprotocols;  // none: no sec-websocket-protocol header
  std::string bearer;                     // sent as "authorization: Bearer ..."
};

// One client link. The stream exists from construction, so whoever holds the
// link can abort any step by closing it.
class Link {
 public:
  // Everything runs on `executor` (a strand).
  Link(const boost::asio::any_io_executor& executor, const HttpUrl& url, boost::asio::ssl::context& tls);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Resolves, connects, runs TLS for wss and the upgrade; checks that the
  // reply selected one offered subprotocol, or none when none was offered.
  // The result is the failure's text, or none once the link is open.
  net::Awaitable<std::optional<std::string>> open(const Offer& offer);

  // Closes the TCP connection at once: every pending step fails.
  void abort();

  // Calls f with the WebSocket stream, whichever its transport.
  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

 private:
  struct State;  // the resolver and the stream, in one allocation
  HttpUrl url_;
  std::unique_ptr<State> state_;
  PlainStream* plain_ = nullptr;  // the stream in state_, whichever it is
  TlsStream* tls_ = nullptr;
};

}  // namespace quorvel::edges::ws
