/*
 * Builds a session's shared core and answers its getters from it. Builder collects the parts, and
 * build fills in a missing backend or clock, then moves everything into one Core that the returned
 * handle and its copies point to. From then on only the endpoint, the backend and the remembered
 * default user change, each under the core's mutex, while the other values are read without a
 * lock. The two functions at the end turn a time limit into a deadline on the session's clock and
 * back.
 */
#include "app/session/session.hpp"

#include <limits>
#include <mutex>

#include "app/session/constants.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"

namespace quorvel::session {

// Fields above the mutex are set once in Builder::build, before any handle exists, and not written
// again, which is why their getters need no lock. A field that becomes changeable has to move
// below it.
struct Session::Core {
  std::string agent_token;
  std::uint16_t port;
  Duration request_timeout;
  EgressPosture egress;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ProxyTokenCache> proxy;
  BackendFactory backend_factory;

  // What a resume replaces.
  mutable std::mutex mutex;
  std::string endpoint;
  std::shared_ptr<SessionBackend> backend;
  std::optional<GuestUser> default_user;

  // Runtime mutexes, apart from the one above: a task may hold these across a co_await, as a sync
  // pass does, while the std::mutex is held just long enough to copy or swap a value.
  rt::Mutex default_user_lock;
  rt::Mutex sync_lock;
};

std::string Session::endpoint() const {
  std::lock_guard lock(core_->mutex);
  return core_->endpoint;
}

const std::string& Session::agent_token() const { return core_->agent_token; }
std::uint16_t Session::port() const { return core_->port; }
Duration Session::request_timeout() const { return core_->request_timeout; }
EgressPosture Session::egress_posture() const { return core_->egress; }

std::optional<std::uint64_t> Session::proxy_mint_count() const {
  if (!core_->proxy) return std::nullopt;
  return core_->proxy->mint_count();
}

std::shared_ptr<SessionBackend> Session::backend() const {
  std::lock_guard lock(core_->mutex);
  // The caller's copy keeps this backend alive for a transfer under way even if a resume replaces
  // it meanwhile.
  return core_->backend;
}

const std::shared_ptr<Clock>& Session::clock() const { return core_->clock; }
const std::shared_ptr<ProxyTokenCache>& Session::proxy() const { return core_->proxy; }

Result<void> Session::resume_at(std::string endpoint) {
  if (!core_->backend_factory)
    return Error(ErrorKind::Precondition,
                 "this session was built around one fixed backend, so it cannot follow its VM to a new endpoint");
  // Built before the lock is taken, so a failing factory leaves the old pair in place and getters
  // don't wait on it.
  QV_TRY(backend, core_->backend_factory(endpoint, core_->request_timeout));
  {
    // Both change under one lock, but endpoint() and backend() lock separately, so two calls in a
    // row can straddle a resume.
    std::lock_guard lock(core_->mutex);
    core_->endpoint = std::move(endpoint);
    core_->backend = std::move(backend);
  }
  if (core_->proxy) core_->proxy->clear();
  return {};
}

std::optional<GuestUser> Session::default_user() const {
  std::lock_guard lock(core_->mutex);
  return core_->default_user;
}

void Session::remember_default_user(GuestUser user) const {
  std::lock_guard lock(core_->mutex);
  core_->default_user = user;
}

rt::Mutex& Session::default_user_lock() const { return core_->default_user_lock; }
rt::Mutex& Session::sync_lock() const { return core_->sync_lock; }

std::string Session::repr() const {
  return "Session(endpoint=" + quote(redact_url(endpoint())) + ", port=" + std::to_string(core_->port) + ")";
}

Builder::Builder(std::string endpoint, std::string agent_token)
    : endpoint_(std::move(endpoint)),
      agent_token_(std::move(agent_token)),
      port_(kDefaultAgentPort),
      request_timeout_(kDefaultRequestTimeout) {}

Builder& Builder::with_port(std::uint16_t port) {
  port_ = port;
  return *this;
}

Builder& Builder::with_request_timeout(Duration timeout) {
  request_timeout_ = timeout;
  return *this;
}

Builder& Builder::with_egress_posture(EgressPosture posture) {
  egress_ = posture;
  return *this;
}

Builder& Builder::with_token_minter(std::shared_ptr<ProxyTokenMinter> minter) {
  minter_ = std::move(minter);
  return *this;
}

Builder& Builder::with_backend(std::shared_ptr<SessionBackend> backend) {
  backend_ = std::move(backend);
  return *this;
}

Builder& Builder::with_clock(std::shared_ptr<Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

Result<Session> Builder::build(BackendFactory backend_factory, ClockFactory clock_factory) {
  if (!backend_ && backend_factory) {
    QV_TRY(built, backend_factory(endpoint_, request_timeout_));
    backend_ = std::move(built);
  }
  if (!clock_ && clock_factory) clock_ = clock_factory();
  // Nothing has been moved out yet, so after this refusal the builder still holds its parts.
  if (!backend_ || !clock_)
    return Error(ErrorKind::Precondition,
                 "a session needs a backend and a clock: set both with with_backend and with_clock, or build through "
                 "core's SessionBuilder::build");
  auto core = std::make_shared<Session::Core>();
  core->agent_token = std::move(agent_token_);
  core->port = port_;
  core->request_timeout = request_timeout_;
  core->egress = egress_;
  core->clock = std::move(clock_);
  // The cache takes core->clock because clock_ was emptied just above.
  if (minter_)
    core->proxy = std::make_shared<ProxyTokenCache>(std::move(minter_), core->clock, port_,
                                                    Duration::from_secs(kDefaultRefreshAfterSeconds));
  // Kept even when with_backend supplied the first backend; without it resume_at refuses.
  core->backend_factory = std::move(backend_factory);
  core->endpoint = std::move(endpoint_);
  core->backend = std::move(backend_);
  return Session(std::move(core));
}

Duration deadline_after(const Clock& clock, Duration d) {
  const Duration now = clock.elapsed();
  // The spare second leaves room for a carry from the fractional parts. With now at 100 s, d.secs
  // up to max - 101 is added, which reaches max - 1 before the carry; anything larger takes the
  // far deadline instead of wrapping.
  if (d.secs > std::numeric_limits<std::uint64_t>::max() - now.secs - 1) return now + kFarDeadline;
  return now + d;
}

Duration time_left(const Clock& clock, Duration deadline) {
  return deadline - clock.elapsed();
}

}  // namespace quorvel::session
