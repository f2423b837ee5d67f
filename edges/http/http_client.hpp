// The HTTP/1.1 client behind http::Client: plain http and https (OpenSSL,
// verified against the platform trust store), pooled keep-alive connections,
// run on the Asio runtime that drives the calling task.
#pragma once

#include <memory>

#include "app/ports/http.hpp"

namespace quorvel::edges {

// One TLS context and one connection pool per client. The trust store is read
// here, from the OpenSSL default locations (SSL_CERT_FILE and SSL_CERT_DIR
// override them). Throws std::runtime_error with the cause when the TLS
// context cannot be set up.
std::shared_ptr<http::Client> make_http_client(http::ClientSettings settings = {});

}  // namespace quorvel::edges
