/*
 * Turns a resolved service endpoint into the address a caller uses, adding the bucket for S3, and
 * reports an absent credential provider as an error.
 */
#include "app/ports/aws_config.hpp"

#include "domain/host_name.hpp"
#include "domain/result.hpp"

namespace quorvel::aws {
Result<Endpoint> EndpointResolver::endpoint(std::string_view service_id, const Region& region) const {
  QV_TRY(r, resolve(service_id, region));
  return std::move(r.endpoint);
}

Result<Endpoint> s3_bucket_endpoint(const EndpointResolver& endpoints, const Region& region, std::string_view bucket) {
  QV_CHECK(check_host_labels("bucket name", bucket));
  QV_TRY(resolved, endpoints.resolve(service_id::kS3, region));
  Endpoint out = std::move(resolved.endpoint);
  // A dotted bucket would add several host labels, which a wildcard TLS certificate does not
  // match, and an IP address cannot take a subdomain.
  const bool path_style =
      bucket.find('.') != std::string_view::npos || (resolved.configured && out.ip_literal);
  if (path_style) {
    out.base_path += '/';
    out.base_path += bucket;
  } else {
    // Bucket "logs" on host "s3.example" gives "logs.s3.example"; the base path stays unchanged.
    out.host.insert(0, std::string(bucket) + ".");
  }
  return out;
}

Result<std::shared_ptr<CredentialProvider>> AwsConfig::credential_provider() const {
  if (credentials) return credentials;
  return Error(ErrorKind::Credentials, std::string(kNoCredentialsProviderMessage));
}

}  // namespace quorvel::aws
