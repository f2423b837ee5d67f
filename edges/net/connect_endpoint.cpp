#include "edges/net/connect_endpoint.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>

namespace quorvel::edges::net {

asio::awaitable<std::optional<std::string>> connect_tcp(tcp::resolver& resolver, tcp::socket& sock,
                                                         const Endpoint& e) {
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
    auto [cec, endpoint] = co_await asio::async_connect(sock, found, kAwait);
    ec = cec;
  }
  if (ec) co_return "could not connect: " + ec.message();
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

std::optional<std::string> expect_server(SSL* ssl, const Endpoint& e) {
  const bool named = e.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                                  : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 &&
                                        SSL_set1_host(ssl, e.host.c_str()) == 1;
  if (!named) return "could not set the expected server name " + e.host;
  return std::nullopt;
}

std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
  return "TLS handshake failed: " + ec.message();
}

}  // namespace quorvel::edges::net
