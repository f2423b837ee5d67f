// S3 PutObject and STS GetCallerIdentity over the shared HTTPS client.
#pragma once

#include <memory>

#include "app/ports/aws_config.hpp"
#include "app/ports/clock.hpp"
#include "app/ports/http.hpp"
#include "app/ports/provider_services.hpp"
#include "domain/region.hpp"

namespace quorvel::edges {

// The whole-request timeout of an S3 or STS call: an artifact upload on a
// slow link must fit in one attempt.
inline constexpr Duration kProviderServicesTimeout = Duration::from_secs(900);

class AwsProviderServices final : public control::ProviderServices {
 public:
  AwsProviderServices(Region region, std::shared_ptr<const aws::EndpointResolver> endpoints,
                      std::shared_ptr<http::Client> http, std::shared_ptr<aws::CredentialProvider> credentials,
                      std::shared_ptr<Clock> clock);

  rt::Task<Result<std::string>> get_caller_identity() override;
  rt::Task<Result<void>> put_object(std::string bucket, std::string key, std::string bytes) override;

 private:
  struct Reply {
    std::uint16_t status;
    std::string body;
  };
  rt::Task<Result<Reply>> send_once(std::string_view operation, std::string_view service, bool s3_rules,
                                    http::Request request);

  Region region_;
  std::shared_ptr<const aws::EndpointResolver> endpoints_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<aws::CredentialProvider> credentials_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace quorvel::edges
