// Opening a TCP connection to an endpoint, with the verified TLS handshake
// for https and wss (in a context of tls_client_context.hpp). Internal to the
// edges.
#pragma once

#include <optional>
#include <string>

#include "domain/url.hpp"
#include "edges/net/asio_forward.hpp"

namespace quorvel::edges::net {

// Connects `sock` to the endpoint's host and port (names resolved with
// `resolver`, no delay set), then for a `tls` stream over the same socket
// runs the verified handshake. The failure's text, or none.
Awaitable<std::optional<std::string>> connect_endpoint(TcpResolver& resolver, TcpSocket& sock, TlsSocket* tls,
                                                       const Endpoint& endpoint);

}  // namespace quorvel::edges::net
