// The credential sources of the AWS default chain, one provider each. Every
// provider is built from configuration already read (nothing is contacted
// when it is built) and does its work in provide(); credential_chain.hpp
// decides which one a configuration resolves to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/aws_config.hpp"
#include "app/ports/clock.hpp"
#include "app/ports/http.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"

namespace quorvel::aws {

// What the providers that call AWS services share.
struct ServiceContext {
  std::shared_ptr<http::Client> http;
  std::shared_ptr<const EndpointResolver> endpoints;
  // The client's region: where STS is called and what its requests are signed for.
  Region region;
  // The wall clock of signatures and token expiry, and the pauses between attempts.
  std::shared_ptr<Clock> clock;
};

// --- Fixed keys -------------------------------------------------------------

// Hands out the same keys every time (environment variables, a profile's keys).
std::shared_ptr<CredentialProvider> make_static_provider(AwsCredentials credentials, std::string description);

// Fails every time with `error`: a configured source that cannot work, whose
// failure is reported when credentials are asked for.
std::shared_ptr<CredentialProvider> make_failing_provider(Error error, std::string description);

// --- credential_process -----------------------------------------------------

// Runs `command` through /bin/sh -c (the process's own environment, its
// standard input inherited) and reads the Version 1 JSON it prints.
// `profile` names the profile in messages.
std::shared_ptr<CredentialProvider> make_process_provider(std::string command, std::string profile);

// --- Container credentials --------------------------------------------------

inline constexpr std::string_view kContainerCredentialsHost = "http://169.254.170.2";

struct ContainerSettings {
  // AWS_CONTAINER_CREDENTIALS_RELATIVE_URI appended to kContainerCredentialsHost,
  // or AWS_CONTAINER_CREDENTIALS_FULL_URI.
  std::string url;
  bool full_uri = false;
  // AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (read on every fetch; wins) and
  // AWS_CONTAINER_AUTHORIZATION_TOKEN.
  std::optional<std::string> token_file;
  std::optional<std::string> token;
  Duration timeout = Duration::from_secs(2);
  unsigned attempts = 3;
};

// Nothing when a full URI may be fetched: an http or https URL whose host is
// a loopback address or one of the container hosts (169.254.170.2,
// 169.254.170.23, fd00:ec2::23, localhost); otherwise the refusal.
Result<void> check_container_url(std::string_view url);

std::shared_ptr<CredentialProvider> make_container_provider(ContainerSettings settings,
                                                            std::shared_ptr<http::Client> http,
                                                            std::shared_ptr<Clock> clock);

// --- EC2 instance metadata (IMDSv2) -----------------------------------------

inline constexpr std::string_view kImdsIpv4Endpoint = "http://169.254.169.254";
inline constexpr std::string_view kImdsIpv6Endpoint = "http://[fd00:ec2::254]";

struct ImdsSettings {
  std::string endpoint = std::string(kImdsIpv4Endpoint);
  // Per request (AWS_METADATA_SERVICE_TIMEOUT) and attempts of each request
  // (AWS_METADATA_SERVICE_NUM_ATTEMPTS).
  Duration timeout = Duration::from_secs(1);
  unsigned attempts = 1;
};

std::shared_ptr<CredentialProvider> make_imds_provider(ImdsSettings settings, std::shared_ptr<http::Client> http,
                                                       std::shared_ptr<Clock> clock);

// --- STS: assume role, web identity -----------------------------------------

struct AssumeRoleSettings {
  std::string role_arn;
  std::string session_name;  // empty: "quorvel-session-<unix seconds>"
  std::optional<std::string> external_id;
  std::optional<std::uint32_t> duration_seconds;
  std::shared_ptr<CredentialProvider> source;
  // Names the configuration in messages: "the profile \"dev\"".
  std::string origin;
};

// STS AssumeRole signed with the source provider's keys.
std::shared_ptr<CredentialProvider> make_assume_role_provider(AssumeRoleSettings settings, ServiceContext context);

struct WebIdentitySettings {
  std::string token_file;  // read on every call: tokens are rotated
  std::string role_arn;
  std::string session_name;  // empty: "quorvel-session-<unix seconds>"
  std::string origin;
};

// STS AssumeRoleWithWebIdentity (unsigned).
std::shared_ptr<CredentialProvider> make_web_identity_provider(WebIdentitySettings settings, ServiceContext context);

// --- SSO ------------------------------------------------------------------

struct SsoSettings {
  std::string profile;
  // The sso-session name (none: a legacy profile with sso_start_url).
  std::optional<std::string> session;
  std::string start_url;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
  // ~/.aws/sso/cache
  std::string cache_dir;
};

// The cached token's file: the SHA-1 of the session name, or of the start URL.
std::string sso_token_path(const SsoSettings& settings);

// GetRoleCredentials from the SSO portal of sso_region with the cached token.
std::shared_ptr<CredentialProvider> make_sso_provider(SsoSettings settings, ServiceContext context);

}  // namespace quorvel::aws
