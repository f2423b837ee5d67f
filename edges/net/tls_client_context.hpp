// The TLS client context every outgoing connection uses (HTTP requests,
// WebSockets, forwarded connections). Internal to the edges: include it only
// from .cpp files.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace quorvel::edges::net {

// A TLS client context: TLS 1.2 at least, the peer's certificate verified
// against the platform's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR
// override them), ALPN http/1.1, no record buffers kept while a connection is
// idle, and reads that take every record that has arrived at once. Throws
// std::runtime_error when the trust store cannot be read.
std::shared_ptr<boost::asio::ssl::context> client_tls_context();

}  // namespace quorvel::edges::net
