// Fixed keys, and a configured source that cannot work.
#include "edges/aws/credential_providers.hpp"

namespace quorvel::aws {
namespace {

// Hands out the keys it was built with. `provide()` copies the member into its result, so the
// provider can be asked again and gives the same credentials each time; nothing here renews them.
class StaticProvider final : public CredentialProvider {
 public:
  StaticProvider(AwsCredentials credentials, std::string description)
      : credentials_(std::move(credentials)), description_(std::move(description)) {}
  rt::Task<Result<AwsCredentials>> provide() override { co_return credentials_; }
  std::string describe() const override { return description_; }

 private:
  AwsCredentials credentials_;
  std::string description_;
};

// Stands in the place of a working provider: building it succeeds, and the stored error comes out
// as a copy on each `provide()` call, so the failure shows up when credentials are asked for.
class FailingProvider final : public CredentialProvider {
 public:
  FailingProvider(Error error, std::string description)
      : error_(std::move(error)), description_(std::move(description)) {}
  rt::Task<Result<AwsCredentials>> provide() override { co_return error_; }
  std::string describe() const override { return description_; }

 private:
  Error error_;
  std::string description_;
};

}  // namespace

std::shared_ptr<CredentialProvider> make_static_provider(AwsCredentials credentials, std::string description) {
  return std::make_shared<StaticProvider>(std::move(credentials), std::move(description));
}

std::shared_ptr<CredentialProvider> make_failing_provider(Error error, std::string description) {
  return std::make_shared<FailingProvider>(std::move(error), std::move(description));
}

}  // namespace quorvel::aws
