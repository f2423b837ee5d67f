// Minting a Bedrock bearer token: a SigV4 presign of Bedrock's
// CallWithBearerToken action with the caller's credentials, made locally.
#pragma once

#include <optional>
#include <string>

#include "domain/agents/bearer_token.hpp"
#include "domain/aws_credentials.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::edges {

// The lifetime rule, the expiry (capped by the credentials'), then the
// presign signed at `now` with X-Amz-Expires the whole-second lifetime.
Result<agents::BearerToken> mint_bedrock_token(const AwsCredentials& credentials, const Region& region,
                                               Duration lifetime, UnixTime now);

// The explicit-credentials form, in its order of checks: the credentials'
// expiry (seconds since the epoch) through the seconds rule, the lifetime,
// then non-empty keys; minted at `now`.
Result<agents::BearerToken> mint_bedrock_token_with_credentials(const Region& region, std::string access_key_id,
                                                                std::string secret_access_key,
                                                                std::optional<std::string> session_token,
                                                                double credentials_expires_at,
                                                                std::optional<double> ttl_seconds, UnixTime now);

}  // namespace quorvel::edges
