/*
 * Opens one WebSocket client connection, over plain TCP or TLS as the URL asks, and reports
 * failure as text. The constructor picks the transport and builds the stream, unconnected. Opening
 * then connects it, sets the request headers and stream options, runs the upgrade and checks the
 * subprotocol in the reply. Both transports share the same steps through templates and a pair of
 * pointers, of which exactly one is set.
 */
#include "edges/websocket/ws_client.hpp"

#include "edges/net/connect_endpoint.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quorvel::edges::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each await below unpacks
// an error code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
namespace http = beast::http;
namespace websocket = beast::websocket;

// Two items "a" and "b" give "a, b"; an empty list gives "", which decorate() reads as no header
// to send.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The selected subprotocol must be one offered; none may be selected when
// none was offered.
std::optional<std::string> check_selection(const websocket::response_type& reply, const Offer& offer) {
  auto found = reply.find(http::field::sec_websocket_protocol);
  if (found == reply.end()) {
    if (offer.subprotocols.empty()) return std::nullopt;
    return "the reply selected none of the offered subprotocols";
  }
  if (offer.subprotocols.empty()) return "the reply selected a subprotocol though none was offered";
  // The comparison is exact, including case.
  for (const auto& offered : offer.subprotocols)
    if (found->value() == offered) return std::nullopt;
  return "the reply selected a subprotocol that was not offered";
}

template <class Stream>
void decorate(Stream& stream, const Offer& offer) {
  std::string protocols = join(offer.subprotocols);
  std::string authorization = "Bearer " + offer.bearer;
  // Beast calls the decorator while it builds the upgrade request, so it must be installed before
  // async_handshake. The lambda owns its strings and does not depend on the offer's lifetime.
  stream.set_option(websocket::stream_base::decorator(
      [protocols = std::move(protocols), authorization = std::move(authorization)](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        if (!protocols.empty()) req.set("sec-websocket-protocol", protocols);
        req.set("authorization", authorization);
      }));
  // One frame per message: each chunk goes out as it was given.
  stream.auto_fragment(false);
  // Sizes are checked by whoever reads.
  stream.read_message_max(0);
  stream.binary(true);
  // With every timeout off, a silent peer is waited for indefinitely; ending the wait is up to the
  // caller, through abort().
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  stream.set_option(none);
}

}  // namespace

struct Link::State {
  explicit State(const asio::any_io_executor& executor) : resolver(executor) {}
  tcp::resolver resolver;
  std::optional<PlainStream> plain;
  std::optional<TlsStream> tls;
};

// The raw pointers aim into the heap-allocated State, whose streams are never re-created, so they
// stay valid as long as the link.
Link::Link(const asio::any_io_executor& executor, const HttpUrl& url, asio::ssl::context& tls)
    : url_(url), state_(std::make_unique<State>(executor)) {
  if (url.endpoint.tls)
    tls_ = &state_->tls.emplace(tcp::socket(executor), tls);
  else
    plain_ = &state_->plain.emplace(tcp::socket(executor));
}

// Defined here because unique_ptr needs the complete State to delete it.
Link::~Link() = default;

// Cancelling the resolver covers a lookup still under way, when the socket has nothing to close.
// Errors are dropped, since shutdown fails on a socket that is not connected.
void Link::abort() {
  state_->resolver.cancel();
  boost::system::error_code ignored;
  auto& sock = tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

// The offer is held by reference and read again after the handshake, so it must outlive the whole
// await.
asio::awaitable<std::optional<std::string>> Link::open(const Offer& offer) {
  const Endpoint& e = url_.endpoint;
  tcp::socket& sock = tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
  std::optional<std::string> failure;
  failure = co_await net::connect_endpoint(state_->resolver, sock, tls_ ? &tls_->next_layer() : nullptr, e);
  if (failure) co_return failure;

  const std::string host = e.authority();
  websocket::response_type reply;
  if (tls_) {
    decorate(*tls_, offer);
    auto [wec] = co_await tls_->async_handshake(reply, host, url_.target, kAwait);
    if (wec) co_return wec.message();
  } else {
    decorate(*plain_, offer);
    auto [wec] = co_await plain_->async_handshake(reply, host, url_.target, kAwait);
    if (wec) co_return wec.message();
  }
  co_return check_selection(reply, offer);
}

}  // namespace quorvel::edges::ws
