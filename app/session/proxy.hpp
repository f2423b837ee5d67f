// Endpoint-proxy credentials of a session: the minter, the per-session cache
// and the header lists built from a minted credential.
//
// A session behind the service's endpoint proxy presents, on every request
// into its VM, a credential the control plane minted for the guest port it
// addresses. One cached credential covers every port the session has used
// plus its daemon port; it is minted again 1,800 s after minting or when a new
// port is needed. Minting is serialised by a one-permit lock, and a second
// lookup under that lock lets concurrent first requests share one mint.
// Lock order: mint lock, then entry lock; the entry lock is never held across
// a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/control/vm_operations.hpp"
#include "app/ports/clock.hpp"
#include "app/runtime/mutex.hpp"
#include "app/runtime/task.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

using control::ProxyToken;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Mints endpoint-proxy credentials for one VM.
class ProxyTokenMinter {
 public:
  virtual ~ProxyTokenMinter() = default;
  // One credential allowing each of `ports` (one allowedPorts entry each).
  virtual rt::Task<Result<ProxyToken>> mint_for_ports(std::vector<std::uint16_t> ports) = 0;
};

class ProxyTokenCache {
 public:
  ProxyTokenCache(std::shared_ptr<ProxyTokenMinter> minter, std::shared_ptr<Clock> clock, std::uint16_t daemon_port,
                  Duration refresh_after);

  // A copy of the cached credential when it covers `port` and is at most
  // refresh_after old (a clock that went backwards counts as age zero).
  std::optional<ProxyToken> fresh_for_port(std::uint16_t port) const;
  std::uint64_t mint_count() const { return mint_count_.load(std::memory_order_acquire); }
  std::uint16_t daemon_port() const { return daemon_port_; }
  Duration refresh_after() const { return refresh_after_; }
  // Forgets the cached credential (a resumed VM needs a new one). A mint in
  // flight meanwhile is handed to its caller but not cached.
  void clear();

 private:
  friend rt::Task<Result<ProxyToken>> auth_for_port(std::shared_ptr<ProxyTokenCache> cache, std::uint16_t port);
  struct Entry {
    ProxyToken token;
    std::set<std::uint16_t> ports;
    Duration minted_at;
  };

  std::shared_ptr<ProxyTokenMinter> minter_;
  std::shared_ptr<Clock> clock_;
  std::uint16_t daemon_port_;
  Duration refresh_after_;
  rt::Mutex mint_lock_;
  mutable std::shared_mutex entry_lock_;
  std::optional<Entry> entry_;
  std::uint64_t generation_ = 0;  // under entry_lock_; bumped by clear()
  std::atomic<std::uint64_t> mint_count_{0};
};

// The credential to present for `port`: the cached one while fresh, else one
// minted for the cached ports, the daemon port and `port`. No deadline of its
// own; abandoning it releases the mint lock and stores nothing.
rt::Task<Result<ProxyToken>> auth_for_port(std::shared_ptr<ProxyTokenCache> cache, std::uint16_t port);

// The credential text: the value of the first entry of the token's minted
// header map named X-aws-proxy-auth ignoring ASCII case; Retryable /
// AuthTokenMint naming the keys the map carries when there is none.
Result<std::string> proxy_auth_from_token_map(const ProxyToken& token);

// The proxy headers of a request to the session's own daemon: every entry of
// the token in order, then X-aws-proxy-port with the daemon port unless the
// token carries that header itself.
HeaderList with_proxy_port_header(const ProxyTokenCache& cache, const ProxyToken& token);

// Every entry of the token but X-aws-proxy-port; callers add the port they address.
HeaderList proxy_headers_except_port(const ProxyToken& token);

}  // namespace quorvel::session
