/*
 * Turns a session holder and a guest port into proxy credentials for a connection the caller opens
 * itself. Both public calls go through credential_for, which resolves the holder, asks the
 * session's token cache for the port and races that against the request timeout. They differ in
 * how they shape the token: a header map or a list of subprotocol strings. An empty optional from
 * credential_for is a success meaning that no proxy is involved, so neither call treats it as an
 * error.
 */
#include "app/session/connect.hpp"

#include <memory>
#include <utility>

#include "app/runtime/race.hpp"
#include "app/session/constants.hpp"
#include "app/session/proxy.hpp"
#include "app/session/session.hpp"
#include "domain/error.hpp"
#include "domain/result.hpp"

namespace quorvel::session {
namespace {

// The session's credential for `port` within its request timeout. A direct
// session gives none.
rt::Task<Result<std::optional<ProxyToken>>> credential_for(HeldSession holder, std::uint16_t port) {
  auto resolving = resolve(std::move(holder));
  QV_CO_TRY(resolved, co_await resolving);
  const Session session = std::move(resolved);
  std::shared_ptr<ProxyTokenCache> cache = session.proxy();
  if (!cache) co_return std::optional<ProxyToken>{};
  std::shared_ptr<Clock> clock = session.clock();
  auto minting = auth_for_port(std::move(cache), port);
  // The timer is made after resolve has finished, so time spent waiting for the session does not
  // count against the request timeout.
  auto timer = clock->sleep(session.request_timeout());
  auto racing = rt::race_timer(std::move(minting), std::move(timer));
  auto finished = co_await racing;
  if (!finished) {
    // An empty race result means the timer won. It is reported as Retryable, like a transport
    // failure, so a caller that retries on that kind can ask again.
    Error late(ErrorKind::Retryable, "proxy authentication request timed out");
    late.with_wire_kind(WireKind::Transport);
    co_return late;
  }
  QV_CO_TRY(token, std::move(*finished));
  co_return std::optional<ProxyToken>(std::move(token));
}

}  // namespace

rt::Task<Result<std::map<std::string, std::string>>> connect_headers(HeldSession holder, std::uint16_t port) {
  auto getting = credential_for(std::move(holder), port);
  QV_CO_TRY(token, co_await getting);
  std::map<std::string, std::string> headers;
  if (!token) co_return headers;
  for (auto& [name, value] : proxy_headers_except_port(*token)) headers.insert_or_assign(name, value);
  headers.insert_or_assign(std::string(kProxyPortHeader), std::to_string(port));
  co_return headers;
}

rt::Task<Result<std::optional<std::vector<std::string>>>> connect_subprotocols(HeldSession holder,
                                                                               std::uint16_t port) {
  auto getting = credential_for(std::move(holder), port);
  QV_CO_TRY(token, co_await getting);
  if (!token) co_return std::optional<std::vector<std::string>>{};
  QV_CO_TRY(credential, proxy_auth_from_token_map(*token));
  // For port 8080 the last entry is "lambda-dazoduve.port.8080".
  co_return std::optional<std::vector<std::string>>(std::vector<std::string>{
      "lambda-dazoduve",
      "lambda-dazoduve.authentication." + credential,
      "lambda-dazoduve.port." + std::to_string(port),
  });
}

}  // namespace quorvel::session
