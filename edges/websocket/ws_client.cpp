#include "edges/websocket/ws_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

namespace quorvel::edges::ws {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
namespace http = beast::http;
namespace websocket = beast::websocket;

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
  for (const auto& offered : offer.subprotocols)
    if (found->value() == offered) return std::nullopt;
  return "the reply selected a subprotocol that was not offered";
}

template <class Stream>
void decorate(Stream& stream, const Offer& offer) {
  std::string protocols = join(offer.subprotocols);
  std::string authorization = "Bearer " + offer.bearer;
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
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  stream.set_option(none);
}

}  // namespace

std::shared_ptr<asio::ssl::context> client_tls_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("could not load the trusted certificates: ") + buf);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  return context;
}

Link::Link(Strand strand, const HttpUrl& url, asio::ssl::context& tls) : url_(url), resolver_(strand) {
  if (url.endpoint.tls)
    tls_ = std::make_unique<TlsStream>(tcp::socket(strand), tls);
  else
    plain_ = std::make_unique<PlainStream>(tcp::socket(strand));
}

void Link::abort() {
  resolver_.cancel();
  boost::system::error_code ignored;
  auto& sock = tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

asio::awaitable<std::optional<std::string>> Link::open(const Offer& offer) {
  const Endpoint& e = url_.endpoint;
  tcp::socket& sock = tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
  boost::system::error_code ec;
  if (e.ip_literal) {
    auto address = asio::ip::make_address(e.host, ec);
    if (ec) co_return "invalid IP address " + e.host;
    auto [cec] = co_await sock.async_connect(tcp::endpoint(address, e.port), kAwait);
    ec = cec;
  } else {
    auto [rec, found] = co_await resolver_.async_resolve(e.host, std::to_string(e.port), kAwait);
    if (rec) co_return "could not resolve " + e.host + ": " + rec.message();
    auto [cec, endpoint] = co_await asio::async_connect(sock, found, kAwait);
    ec = cec;
  }
  if (ec) co_return "could not connect: " + ec.message();
  sock.set_option(tcp::no_delay(true), ec);

  const std::string host = e.authority();
  std::optional<std::string> failure;
  websocket::response_type reply;
  if (tls_) {
    SSL* ssl = tls_->next_layer().native_handle();
    bool named = e.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                              : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 && SSL_set1_host(ssl, e.host.c_str()) == 1;
    if (!named) co_return "could not set the expected server name " + e.host;
    auto [hec] = co_await tls_->next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (hec) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) co_return std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
      co_return "TLS handshake failed: " + hec.message();
    }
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
