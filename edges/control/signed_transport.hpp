// The control-plane transport: requests signed with SigV4 for "lambda" and
// sent over the shared HTTPS client.
#pragma once

#include <memory>
#include <string>

#include "app/ports/aws_config.hpp"
#include "app/ports/control_transport.hpp"
#include "app/ports/http.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"

namespace quorvel::edges {

// The whole-request timeout of a control-plane call.
inline constexpr Duration kControlPlaneTimeout = Duration::from_secs(60);

class SignedControlTransport final : public control::ControlTransport {
 public:
  SignedControlTransport(Region region, Endpoint endpoint, std::shared_ptr<http::Client> http,
                         std::shared_ptr<aws::CredentialProvider> credentials, Duration timeout = kControlPlaneTimeout);

  rt::Task<Result<control::ControlResponse>> send_json(control::ControlRequest request) override;
  rt::Task<Result<AwsCredentials>> resolve_credentials() override;

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  Region region_;
  Endpoint endpoint_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<aws::CredentialProvider> credentials_;
  Duration timeout_;
};

// Signs `request` in place with SigV4 at this moment; a refusal is a
// Credentials error "SigV4 signing failed: ..." with the signer's as its cause.
Result<void> sign_aws_request(http::Request& request, const AwsCredentials& credentials, std::string_view region,
                              std::string_view service, bool s3_rules);

// "could not resolve credentials for {}: {}. Waiting will not fix this — ..."
Error credentials_failure(std::string_view operation, Error cause);

}  // namespace quorvel::edges
