// The AWS default configuration for a client: the endpoint overrides, and
// which credential source the chain resolves to.
//
// The credential sources, in the order the chain tries them (botocore's):
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN,
//      AWS_CREDENTIAL_EXPIRATION)
//   2. the selected profile's role_arn (assume role from source_profile or
//      credential_source, with external_id, role_session_name, duration_seconds)
//   3. web identity: web_identity_token_file / AWS_WEB_IDENTITY_TOKEN_FILE and
//      role_arn / AWS_ROLE_ARN (the variables win)
//   4. the profile's SSO settings (sso_session, or the legacy sso_start_url)
//   5. the profile's keys from the shared credentials file
//   6. the profile's credential_process
//   7. the profile's keys from the config file
//   8. container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI)
//   9. the EC2 instance metadata service, unless AWS_EC2_METADATA_DISABLED=true
// The first source that is configured is the chain's provider; nothing is
// contacted to decide. A configured source that cannot work (partial keys, a
// missing source profile, a loop of source profiles, an unreadable config
// file, a profile named by AWS_PROFILE that does not exist) still becomes the
// provider, and reports its failure when credentials are asked for. Only when
// no source is configured and the instance metadata service is disabled is
// there no provider.
//
// The provider is wrapped in a CachingCredentialProvider. STS calls go to the
// client's region (endpoint service id "sts"), the SSO portal to the
// profile's sso_region (service id "sso").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ports/aws_config.hpp"
#include "app/ports/http.hpp"
#include "edges/aws/config_files.hpp"
#include "edges/aws/credential_providers.hpp"

namespace quorvel::aws {

// `fallback_home` stands in for HOME when the environment has none (the user
// database's home, for this process). `clock` (the wall clock, and the pauses
// between a provider's attempts) defaults to the runtime's.
// Loading reads the shared config files and contacts nothing; a configuration
// problem does not fail it but surfaces where it matters (from the provider,
// or from the endpoint resolver for an unusable override or config file).
Result<AwsConfig> load_aws_config(Region region, std::shared_ptr<http::Client> http, EnvLookup env,
                                  std::optional<std::string> fallback_home = std::nullopt,
                                  std::shared_ptr<Clock> clock = nullptr);

// load_aws_config with this process's environment and home directory.
Result<AwsConfig> load_aws_config_from_process(Region region, std::shared_ptr<http::Client> http);

}  // namespace quorvel::aws
