// Where each AWS service is reached: the endpoint overrides of the AWS
// configuration, else AWS's regional endpoints.
//
// Overrides, highest first (as the AWS SDKs define them):
//   1. AWS_ENDPOINT_URL_<SERVICE> (AWS_ENDPOINT_URL_LAMBDA, _S3, _STS, _SSO, ...)
//   2. AWS_ENDPOINT_URL
//   3. the service's endpoint_url in the `services` section the profile names
//   4. endpoint_url in the profile
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true (or the profile's
// ignore_configured_endpoint_urls = true; the variable wins) turns all of
// them off. Without an override the endpoint is AWS's regional one, e.g.
// https://lambda.us-east-1.amazonaws.com.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports/aws_config.hpp"
#include "edges/aws/config_files.hpp"
#include "edges/aws/profile_file.hpp"

namespace quorvel::aws {

// "AWS_ENDPOINT_URL_" and the service id in upper case, '-' and ' ' as '_'.
std::string endpoint_env_var(std::string_view service_id);

// AWS's regional endpoint of a known service id; the region must be a DNS
// label sequence (InvalidArg otherwise).
Result<Endpoint> regional_endpoint(std::string_view service_id, const Region& region);

// An override as configured, or an InvalidArg naming where it came from:
// "scheme://authority[/path]" with scheme http or https, a host and a valid
// port; trailing '/' of the path removed.
Result<Endpoint> normalize_endpoint_url(std::string_view url, std::string_view source);

// The resolver for the environment and the selected profile. Values are read
// now; `profiles` may be null (no files, or files that could not be read: then
// `profile_error`, when given, is what every resolution reports first).
std::shared_ptr<const EndpointResolver> make_endpoint_resolver(const EnvLookup& env, const ProfileSet* profiles,
                                                               std::string_view profile_name,
                                                               std::optional<Error> profile_error = std::nullopt);

}  // namespace quorvel::aws
