/*
 * Opens the TCP connection first and, when the caller passes a TLS stream, names the expected
 * server on it and runs the handshake. The steps report failure as text in an optional, so an
 * empty result means success and the first failure ends the sequence. The TLS stream must wrap the
 * same socket that is connected here.
 */
#include "edges/net/connect_endpoint.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::edges::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connects `sock` to the endpoint (no delay set); the failure's text, or none.
asio::awaitable<std::optional<std::string>> connect_tcp(tcp::resolver& resolver, tcp::socket& sock,
                                                         const Endpoint& e) {
  // With as_tuple an operation's error comes back as a value; plain use_awaitable would throw it.
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  if (e.ip_literal) {
    auto address = asio::ip::make_address(e.host, ec);
    if (ec) co_return "invalid IP address " + e.host;
    auto [cec] = co_await sock.async_connect(tcp::endpoint(address, e.port), kAwait);
    ec = cec;
  } else {
    auto [rec, found] = co_await resolver.async_resolve(e.host, std::to_string(e.port), kAwait);
    if (rec) co_return "could not resolve " + e.host + ": " + rec.message();
    // Tries the resolved addresses in turn until one connects; the error is set only when none
    // does.
    auto [cec, endpoint] = co_await asio::async_connect(sock, found, kAwait);
    ec = cec;
  }
  if (ec) co_return "could not connect: " + ec.message();
  // The error is ignored on purpose: without the option the connection still works, with small
  // writes perhaps delayed.
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

// Names the expected server on `ssl` (SNI and the certificate check); the
// failure's text, or none.
std::optional<std::string> expect_server(SSL* ssl, const Endpoint& e) {
  // SNI carries host names only, so an IP literal is just matched against the certificate's
  // addresses. A name needs both calls: the first tells the server which certificate to present,
  // the second makes verification compare the name. Without it a valid certificate for another
  // host would pass.
  const bool named = e.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                                  : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 &&
                                        SSL_set1_host(ssl, e.host.c_str()) == 1;
  if (!named) return "could not set the expected server name " + e.host;
  return std::nullopt;
}

// The text of a failed handshake on `ssl`.
std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  // A verification error says more than the handshake's general error, so it is preferred when
  // there is one.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
  return "TLS handshake failed: " + ec.message();
}

}  // namespace

asio::awaitable<std::optional<std::string>> connect_endpoint(tcp::resolver& resolver, tcp::socket& sock,
                                                              TlsSocket* tls, const Endpoint& endpoint) {
  auto failure = co_await connect_tcp(resolver, sock, endpoint);
  if (failure || tls == nullptr) co_return failure;
  // Must come before the handshake, whose first message already carries the server name.
  if (auto why = expect_server(tls->native_handle(), endpoint)) co_return why;
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tls_failure(tls->native_handle(), ec);
  co_return std::nullopt;
}

}  // namespace quorvel::edges::net
