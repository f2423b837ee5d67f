// Opening a TCP connection to an endpoint, with the verified TLS handshake
// for https and wss (in a context of tls_client_context.hpp). Internal to the
// edges: include it only from .cpp files.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "domain/url.hpp"

namespace quorvel::edges::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connects `sock` to the endpoint's host and port (names resolved with
// `resolver`, no delay set). The failure's text, or none.
asio::awaitable<std::optional<std::string>> connect_tcp(tcp::resolver& resolver, tcp::socket& sock,
                                                         const Endpoint& endpoint);

// Names the expected server on `ssl` (SNI and the certificate check); the
// failure's text, or none.
std::optional<std::string> expect_server(SSL* ssl, const Endpoint& endpoint);

// The text of a failed handshake on `ssl`.
std::string tls_failure(SSL* ssl, const boost::system::error_code& ec);

// connect_tcp, then for a `tls` stream (over the same socket) the verified
// handshake.
template <class TlsStream>
asio::awaitable<std::optional<std::string>> connect_endpoint(tcp::resolver& resolver, tcp::socket& sock,
                                                              TlsStream* tls, const Endpoint& endpoint) {
  auto failure = co_await connect_tcp(resolver, sock, endpoint);
  if (failure || tls == nullptr) co_return failure;
  if (auto why = expect_server(tls->native_handle(), endpoint)) co_return why;
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tls_failure(tls->native_handle(), ec);
  co_return std::nullopt;
}

}  // namespace quorvel::edges::net
