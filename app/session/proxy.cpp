/*
 * Supplies the credential for a guest port from a single cached entry, minting a replacement when
 * the entry is too old or lacks the port, and turns the credential's header map into request
 * headers. The mint lock is held while the control plane answers; the entry lock only guards short
 * reads and writes. A generation number, noted before minting and compared afterwards, shows
 * whether the cache was cleared in between.
 */
#include "app/session/proxy.hpp"

#include <mutex>

#include "app/session/constants.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::session {
namespace {

std::string port_list_text(const std::vector<std::uint16_t>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ports[i]);
  }
  text += "]";
  return text;
}

// Only a Credentials failure keeps its kind. Whatever else went wrong becomes Retryable with the
// AuthTokenMint wire kind, and the original error stays attached as the source.
Error mint_failure(const std::vector<std::uint16_t>& ports, Error cause) {
  std::string message = "could not mint a proxy auth token for port(s) " + port_list_text(ports) + ": " + cause.message();
  if (cause.kind() == ErrorKind::Credentials) {
    message += "; the identity was refused, so the identical request fails the same way until the credential is fixed";
    Error e(ErrorKind::Credentials, std::move(message));
    e.with_source(std::move(cause));
    return e;
  }
  message += "; minting is inside the request path, so the identical request may succeed";
  Error e(ErrorKind::Retryable, std::move(message));
  e.with_wire_kind(WireKind::AuthTokenMint);
  e.with_source(std::move(cause));
  return e;
}

}  // namespace

ProxyTokenCache::ProxyTokenCache(std::shared_ptr<ProxyTokenMinter> minter, std::shared_ptr<Clock> clock,
                                 std::uint16_t daemon_port, Duration refresh_after)
    : minter_(std::move(minter)), clock_(std::move(clock)), daemon_port_(daemon_port), refresh_after_(refresh_after) {}

std::optional<ProxyToken> ProxyTokenCache::fresh_for_port(std::uint16_t port) const {
  const Duration now = clock_->elapsed();
  std::shared_lock lock(entry_lock_);
  if (!entry_ || !entry_->ports.contains(port)) return std::nullopt;
  // The limit itself still counts as fresh: with 1,800 s, an entry exactly that old is served and
  // anything older is minted again.
  if (now - entry_->minted_at > refresh_after_) return std::nullopt;
  return entry_->token;
}

void ProxyTokenCache::clear() {
  std::unique_lock lock(entry_lock_);
  entry_.reset();
  // Bumped even when nothing is cached, since a first mint may be in flight and must not be stored
  // after this call.
  ++generation_;
}

rt::Task<Result<ProxyToken>> auth_for_port(std::shared_ptr<ProxyTokenCache> cache, std::uint16_t port) {
  if (auto fresh = cache->fresh_for_port(port)) co_return std::move(*fresh);
  auto locking = cache->mint_lock_.lock();
  rt::Mutex::Guard minting_guard = co_await locking;
  if (auto fresh = cache->fresh_for_port(port)) co_return std::move(*fresh);

  std::set<std::uint16_t> ports;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cache->entry_lock_);
    // Ports are carried over even from an expired entry, so a refresh does not lose any. With 7000
    // and 8080 cached, 7000 the daemon port and 3000 requested, the mint asks for 3000, 7000 and
    // 8080.
    if (cache->entry_) ports = cache->entry_->ports;
    generation = cache->generation_;
  }
  ports.insert(cache->daemon_port_);
  ports.insert(port);
  std::vector<std::uint16_t> port_list(ports.begin(), ports.end());

  auto minting = cache->minter_->mint_for_ports(port_list);
  auto minted = co_await minting;
  if (!minted.ok()) co_return mint_failure(port_list, std::move(minted).error());
  // Checked before storing; otherwise a map without the auth header would be served from the cache
  // until it expired.
  QV_CO_CHECK(proxy_auth_from_token_map(minted.value()));

  const Duration now = cache->clock_->elapsed();
  {
    // The comparison and the store share one exclusive lock, so a clear cannot slip in between
    // them.
    std::unique_lock lock(cache->entry_lock_);
    if (cache->generation_ == generation)
      cache->entry_ = ProxyTokenCache::Entry{minted.value(), std::move(ports), now};
  }
  cache->mint_count_.fetch_add(1, std::memory_order_acq_rel);
  co_return std::move(minted).value();
}

Result<std::string> proxy_auth_from_token_map(const ProxyToken& token) {
  for (const auto& [name, value] : token.minted)
    if (ascii_iequals(name, kProxyAuthHeader)) return value;
  std::string carried = "[";
  bool first = true;
  for (const auto& entry : token.minted) {
    if (!first) carried += ", ";
    first = false;
    carried += quote(entry.first);
  }
  carried += "]";
  Error e(ErrorKind::Retryable, "the minted authToken map has no " + std::string(kProxyAuthHeader) +
                                    " key (it carries " + carried +
                                    "); the response is a header map, not a token string \u2014 see "
                                    "docs/PLATFORM.md, \"Endpoint authentication\"");
  e.with_wire_kind(WireKind::AuthTokenMint);
  return e;
}

HeaderList with_proxy_port_header(const ProxyTokenCache& cache, const ProxyToken& token) {
  HeaderList headers;
  bool has_port = false;
  for (const auto& [name, value] : token.minted) {
    if (ascii_iequals(name, kProxyPortHeader)) has_port = true;
    headers.emplace_back(name, value);
  }
  // A port header carried by the token was already copied in the loop; adding another would send
  // it twice.
  if (!has_port) headers.emplace_back(std::string(kProxyPortHeader), std::to_string(cache.daemon_port()));
  return headers;
}

HeaderList proxy_headers_except_port(const ProxyToken& token) {
  HeaderList headers;
  for (const auto& [name, value] : token.minted)
    if (!ascii_iequals(name, kProxyPortHeader)) headers.emplace_back(name, value);
  return headers;
}

}  // namespace quorvel::session
