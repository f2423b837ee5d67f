// WebSocket client links (Boost.Beast) over plain TCP or verified TLS.
// Internal to the edges: include it only from .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/url.hpp"

namespace quorvel::edges::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using PlainStream = beast::websocket::stream<tcp::socket>;
using TlsStream = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

// What the opening request carries besides the RFC 6455 headers.
struct Offer {
  std::vector<std::string> subprotocols;  // none: no sec-websocket-protocol header
  std::string bearer;                     // sent as "authorization: Bearer ..."
};

// One client link. The stream exists from construction, so whoever holds the
// link can abort any step by closing it.
class Link {
 public:
  Link(Strand strand, const HttpUrl& url, asio::ssl::context& tls);

  // Resolves, connects, runs TLS for wss and the upgrade; checks that the
  // reply selected one offered subprotocol, or none when none was offered.
  // The result is the failure's text, or none once the link is open.
  asio::awaitable<std::optional<std::string>> open(const Offer& offer);

  // Closes the TCP connection at once: every pending step fails.
  void abort();

  // Calls f with the WebSocket stream, whichever its transport.
  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

 private:
  HttpUrl url_;
  tcp::resolver resolver_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace quorvel::edges::ws
