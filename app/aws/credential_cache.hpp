// Credentials cached until shortly before they expire, refreshed by one task
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ports/aws_config.hpp"
#include "app/runtime/mutex.hpp"
#include "domain/duration.hpp"

namespace quorvel::aws {

// Credentials are refreshed once they are this close to their expiry.
inline constexpr std::uint64_t kCredentialRefreshWindowSecs = 300;

// Wraps a provider: keys without an expiry are kept for good, keys with one
// until kCredentialRefreshWindowSecs before it. Concurrent callers that find
// no usable keys wait for a single refresh and share its outcome when it
// succeeds. A failed refresh is not cached (the next call tries again); while
// the keys held are not yet expired they are still handed out in its place.
class CachingCredentialProvider final : public CredentialProvider {
 public:
  using Now = std::function<UnixTime()>;
  CachingCredentialProvider(std::shared_ptr<CredentialProvider> inner, Now now);

  rt::Task<Result<AwsCredentials>> provide() override;
  std::string describe() const override;

  const std::shared_ptr<CredentialProvider>& inner() const { return inner_; }

 private:
  std::optional<AwsCredentials> cached_if(bool (*usable)(const AwsCredentials&, UnixTime), UnixTime now) const;

  std::shared_ptr<CredentialProvider> inner_;
  Now now_;
  rt::Mutex refresh_;
  mutable std::mutex state_;
  std::optional<AwsCredentials> cached_;
};

// True when the keys can be handed out at `now` without a refresh.
bool credentials_fresh(const AwsCredentials& credentials, UnixTime now);

}  // namespace quorvel::aws
