// The session of one guest daemon: where it answers, the credentials its
// requests carry, and the HTTP backend that moves their bytes.
//
// A Session is a handle: copies share one core (endpoint, backend, proxy
// credential cache), so every holder (a Python object, a sandbox, exec
// handles, pumps) sees the same state. Only a resume changes it: the VM's new
// endpoint gets a new backend and the proxy cache is emptied, for every copy
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports/adapters.hpp"
#include "app/ports/clock.hpp"
#include "app/runtime/mutex.hpp"
#include "app/session/proxy.hpp"
#include "domain/control/egress_posture.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"
#include "domain/session/file_requests.hpp"

namespace quorvel::session {

using control::EgressPosture;

// Builds the backend of an endpoint (the system's: SystemAdapters::http_backend).
using BackendFactory =
    std::function<Result<std::shared_ptr<SessionBackend>>(std::string_view endpoint, Duration request_timeout)>;
using ClockFactory = std::function<std::shared_ptr<Clock>()>;

class Session {
 public:
  // The endpoint as given (the base of every daemon URL); a copy, since a
  // resume may replace it.
  std::string endpoint() const;
  // The bearer credential. Never put it in a message or a repr.
  const std::string& agent_token() const;
  // The guest port the daemon listens on; the proxy credential always covers it.
  std::uint16_t port() const;
  // The default time limit of one daemon request.
  Duration request_timeout() const;
  EgressPosture egress_posture() const;
  // Proxy credentials minted so far; none for a session without a minter.
  std::optional<std::uint64_t> proxy_mint_count() const;

  std::shared_ptr<SessionBackend> backend() const;
  const std::shared_ptr<Clock>& clock() const;
  // The proxy credential cache; null for a session reached without the endpoint proxy.
  const std::shared_ptr<ProxyTokenCache>& proxy() const;

  // After a resume the VM answers at `endpoint`: builds its backend and
  // empties the proxy cache, for every copy of this session. On failure
  // nothing changes.
  Result<void> resume_at(std::string endpoint);

  // The guest's default user, once an upload has found it (shared by every
  // copy). Lookups hold default_user_lock, so concurrent uploads share one.
  std::optional<GuestUser> default_user() const;
  void remember_default_user(GuestUser user) const;
  rt::Mutex& default_user_lock() const;
  // Directory sync passes into this session take it, so their manifests
  // never interleave.
  rt::Mutex& sync_lock() const;

  // "Session(endpoint=\"...\", port=9000)".
  std::string repr() const;

 private:
  friend class Builder;
  struct Core;
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder(std::string endpoint, std::string agent_token);

  Builder& with_port(std::uint16_t port);
  Builder& with_request_timeout(Duration timeout);
  Builder& with_egress_posture(EgressPosture posture);
  // A session with a minter reaches its daemon through the endpoint proxy.
  Builder& with_token_minter(std::shared_ptr<ProxyTokenMinter> minter);
  Builder& with_backend(std::shared_ptr<SessionBackend> backend);
  Builder& with_clock(std::shared_ptr<Clock> clock);

  // Fills a missing backend or clock from its factory (either may be empty);
  // refuses (Precondition) when one is still missing. The backend factory is
  // kept for resume_at. The builder gives up its parts.
  Result<Session> build(BackendFactory backend_factory, ClockFactory clock_factory);

 private:
  std::string endpoint_;
  std::string agent_token_;
  std::uint16_t port_;
  Duration request_timeout_;
  EgressPosture egress_ = EgressPosture::Unsealed;
  std::shared_ptr<ProxyTokenMinter> minter_;
  std::shared_ptr<SessionBackend> backend_;
  std::shared_ptr<Clock> clock_;
};

// The clock's now plus `d`, or 30 years ahead when the sum would overflow.
Duration deadline_after(const Clock& clock, Duration d);
// The time left until `deadline` (zero once it has passed).
Duration time_left(const Clock& clock, Duration deadline);

}  // namespace quorvel::session
