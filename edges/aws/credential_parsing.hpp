// The documents credential sources answer with, read into AwsCredentials:
// timestamps, the credential_process output, the container and instance
// metadata JSON, the SSO portal's JSON and token cache, STS XML replies.
// Pure functions; every refusal is a Credentials error whose message says
// what was wrong (never a secret).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/aws_credentials.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::aws {

// An RFC 3339 / ISO 8601 UTC timestamp as AWS writes them:
// "2021-09-21T04:16:53Z", with optional fractional seconds, a numeric
// offset ("+00:00", "-0700") in place of "Z", or the suffix "UTC".
Result<UnixTime> parse_aws_timestamp(std::string_view text);
// "2021-09-21T04:16:53Z".
std::string format_aws_timestamp(UnixTime time);

// The JSON a credential_process prints: Version 1, AccessKeyId,
// SecretAccessKey, optional SessionToken and Expiration.
Result<AwsCredentials> parse_process_credentials(std::string_view json);

// The JSON of the container credentials endpoint and of the instance
// metadata service: AccessKeyId, SecretAccessKey, Token, Expiration; a "Code"
// member, when present, must be "Success".
Result<AwsCredentials> parse_metadata_credentials(std::string_view json);

// The SSO portal's GetRoleCredentials reply: roleCredentials with
// accessKeyId, secretAccessKey, sessionToken and expiration (milliseconds
// since the epoch).
Result<AwsCredentials> parse_sso_role_credentials(std::string_view json);

// A cached SSO access token (~/.aws/sso/cache/<sha1>.json).
struct SsoCachedToken {
  std::string access_token;
  UnixTime expires_at;
};
Result<SsoCachedToken> parse_sso_token_cache(std::string_view json);

// The name of an SSO token cache file: the lower-case hex SHA-1 of the
// sso-session name (or, for a legacy profile, of the start URL), ".json".
std::string sso_cache_file_name(std::string_view key);

// The Credentials element of an STS AssumeRole / AssumeRoleWithWebIdentity
// reply.
Result<AwsCredentials> parse_sts_credentials(std::string_view xml);

// The text of the first <tag>...</tag> element (attributes allowed on the
// opening tag), with the five predefined entities and numeric character
// references decoded; none when absent.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag);

// At most the first `max` bytes of a peer's reply, cut at a UTF-8 boundary,
// with trailing whitespace removed; for error messages.
std::string reply_excerpt(std::string_view body, std::size_t max = 256);

}  // namespace quorvel::aws
