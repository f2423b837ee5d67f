/*
 * Hands out AWS credentials from a held copy and asks the wrapped provider only when that copy is
 * missing or near its expiry. The asynchronous refresh_ lock is kept across the fetch, so one task
 * refreshes at a time; state_ guards just the brief reads and writes of cached_.
 */
#include "app/aws/credential_cache.hpp"

namespace quorvel::aws {
namespace {

bool unexpired(const AwsCredentials& c, UnixTime now) { return !c.expiry || now < *c.expiry; }

}  // namespace

bool credentials_fresh(const AwsCredentials& c, UnixTime now) {
  if (!c.expiry) return true;
  // With now at 1000 seconds the limit is 1300: keys expiring at 1301 are fresh, those expiring at
  // 1300 are not.
  UnixTime limit = now;
  limit.secs += kCredentialRefreshWindowSecs;
  return limit < *c.expiry;
}

CachingCredentialProvider::CachingCredentialProvider(std::shared_ptr<CredentialProvider> inner, Now now)
    : inner_(std::move(inner)), now_(std::move(now)) {}

std::string CachingCredentialProvider::describe() const { return inner_->describe(); }

std::optional<AwsCredentials> CachingCredentialProvider::cached_if(bool (*usable)(const AwsCredentials&, UnixTime),
                                                                   UnixTime now) const {
  std::lock_guard lock(state_);
  if (cached_ && usable(*cached_, now)) return cached_;
  return std::nullopt;
}

rt::Task<Result<AwsCredentials>> CachingCredentialProvider::provide() {
  if (auto held = cached_if(credentials_fresh, now_())) co_return std::move(*held);
  auto locking = refresh_.lock();
  rt::Mutex::Guard guard = co_await locking;
  // Another task may have refreshed while this one waited.
  if (auto held = cached_if(credentials_fresh, now_())) co_return std::move(*held);
  auto providing = inner_->provide();
  Result<AwsCredentials> fetched = co_await providing;
  if (fetched) {
    std::lock_guard lock(state_);
    cached_ = fetched.value();
    co_return fetched;
  }
  // The clock is read again because the fetch took time. Keys expiring at 1300 still serve a
  // failed refresh at 1100; from 1300 on the error is returned.
  if (auto held = cached_if(unexpired, now_())) co_return std::move(*held);
  co_return fetched;
}

}  // namespace quorvel::aws
