// The endpoint-proxy credential of a session, handed out for a caller's own
// connection to a port of its VM: as headers, or as the WebSocket subprotocol
// values the proxy reads when a client cannot set headers. Both mint through
// the session's one credential cache; a session reached without the proxy
// has no credential and mints nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"
#include "app/session/held.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

// Every header of the credential for `port` but the token's own port header,
// then X-aws-proxy-port naming `port`; empty for a direct session. Waits for
// a mint at most the session's request timeout (Retryable / Transport
// "proxy authentication request timed out").
rt::Task<Result<std::map<std::string, std::string>>> connect_headers(HeldSession holder, std::uint16_t port);

// "lambda-dazoduve", "lambda-dazoduve.authentication.<credential>",
// "lambda-dazoduve.port.<port>", in the order a handshake offers them; none
// for a direct session (a list without the credential would only be refused
// by the proxy for a reason that names neither). Same wait as connect_headers.
rt::Task<Result<std::optional<std::vector<std::string>>>> connect_subprotocols(HeldSession holder,
                                                                               std::uint16_t port);

}  // namespace quorvel::session
