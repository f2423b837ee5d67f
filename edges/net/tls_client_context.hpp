// The TLS client context every outgoing connection uses (HTTP requests,
// WebSockets, forwarded connections). Internal to the edges: include it only
// from .cpp files.
#pragma once

#include <memory>
#include <string>

#include "edges/net/asio_forward.hpp"

// OpenSSL's SSL_CTX.
struct ssl_ctx_st;

namespace quorvel::edges::net {

// A TLS client context: TLS 1.2 at least, the peer's certificate verified
// against the platform's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR
// override them; without either, OpenSSL's compiled-in locations and then the
// well-known bundle of the system it runs on, see trust_locations.hpp), ALPN
// http/1.1, no record buffers kept while a connection is idle, and reads that
// take every record that has arrived at once. Throws std::runtime_error when
// the trust store cannot be read.
std::shared_ptr<boost::asio::ssl::context> client_tls_context();

// The trusted certificates of client_tls_context, loaded into `ctx`:
// OpenSSL's compiled-in locations (or what SSL_CERT_FILE and SSL_CERT_DIR
// name), then, when the environment names none, the well-known bundle found
// below `root` ("" for the real root). Throws std::runtime_error when OpenSSL
// cannot read its locations.
void load_trusted_certificates(ssl_ctx_st* ctx, const std::string& root = "");

}  // namespace quorvel::edges::net
