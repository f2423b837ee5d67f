// Port: the AWS configuration a client is built from: where each AWS service
// is reached, and where the caller's credentials come from.
//
// The configuration is resolved once per client (for an explicitly given
// region) without contacting anything; credentials are fetched when a request
// needs them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/task.hpp"
#include "domain/aws_credentials.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"
#include "domain/url.hpp"

namespace quorvel::aws {

// A source of AWS credentials. Shared by every request of a client and safe
// to call from many tasks at once.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // Credentials, or an error (kind Credentials unless a service reply says
  // otherwise) whose message is the cause itself; callers wrap it in their
  // own sentence. Never contains a secret.
  virtual rt::Task<Result<AwsCredentials>> provide() = 0;
  // What the provider is, for diagnostics: "environment variables",
  // "profile \"dev\": assume role arn:aws:iam::...", ...
  virtual std::string describe() const = 0;
};

// The service ids the endpoint configuration knows: the suffix of
// AWS_ENDPOINT_URL_<ID> (upper case) and the key in a `services` section.
namespace service_id {
inline constexpr std::string_view kLambda = "lambda";
inline constexpr std::string_view kS3 = "s3";
inline constexpr std::string_view kSts = "sts";
inline constexpr std::string_view kSso = "sso";
inline constexpr std::string_view kBedrock = "bedrock";
inline constexpr std::string_view kBedrockRuntime = "bedrock_runtime";
}  // namespace service_id

struct ResolvedEndpoint {
  // Request paths follow its base path.
  Endpoint endpoint;
  // From AWS_ENDPOINT_URL*, a profile's endpoint_url or its services section,
  // rather than AWS's regional naming.
  bool configured = false;
};

class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  // The endpoint of `service_id` for `region`: a configured override, or the
  // regional AWS endpoint ("https://lambda.us-east-1.amazonaws.com"). A
  // region that is not a DNS label sequence is refused (InvalidArg) when it
  // would become part of the host; an unusable override or an unknown service
  // id is an error too.
  virtual Result<ResolvedEndpoint> resolve(std::string_view service_id, const Region& region) const = 0;

  Result<Endpoint> endpoint(std::string_view service_id, const Region& region) const;
};

// The endpoint of an S3 bucket's objects ("/" and the encoded key follow its
// base path). The bucket name must be a DNS label sequence (InvalidArg
// otherwise). A name with a dot, or a configured endpoint whose host is an IP
// address, gives path style ("{endpoint}/{bucket}"); otherwise virtual-hosted
// style (the bucket as the host's first label).
Result<Endpoint> s3_bucket_endpoint(const EndpointResolver& endpoints, const Region& region, std::string_view bucket);

// The text of the failure when the chain has no provider at all.
inline constexpr std::string_view kNoCredentialsProviderMessage =
    "no credentials provider resolved. The default chain looks at environment variables, the shared config files, "
    "SSO, a credential process, then the EC2 instance metadata service; none of them answered. `aws sts "
    "get-caller-identity` is the cheapest way to see the same failure.";

struct AwsConfig {
  // The region the configuration was loaded for (always the caller's).
  Region region;
  // None when no credential source is configured and the instance metadata
  // service is disabled.
  std::shared_ptr<CredentialProvider> credentials;
  std::shared_ptr<const EndpointResolver> endpoints;

  // The provider, or kind Credentials with kNoCredentialsProviderMessage.
  Result<std::shared_ptr<CredentialProvider>> credential_provider() const;
};

}  // namespace quorvel::aws
