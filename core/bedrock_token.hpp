// Minting a Bedrock bearer token with the default AWS credential chain.
#pragma once

#include <optional>
#include <string>

#include "app/runtime/task.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

// The chain loaded for the region (nothing contacted), the provider asked for
// credentials, then the mint at the system clock's now; their expiry caps the
// token's. Credentials failures are kind Credentials.
rt::Task<Result<agents::BearerToken>> mint_bedrock_token_from_chain(Region region, Duration lifetime);

// A token from the caller's own keys, minted at the system clock's now (the
// checks are those of edges::mint_bedrock_token_with_credentials).
Result<agents::BearerToken> mint_bedrock_token_with_credentials(const Region& region, std::string access_key_id,
                                                                std::string secret_access_key,
                                                                std::optional<std::string> session_token,
                                                                double credentials_expires_at,
                                                                std::optional<double> ttl_seconds);

// Where Codex reaches Bedrock for a token of `region`: the Bedrock runtime's
// address as the AWS configuration resolves it (AWS_ENDPOINT_URL_BEDROCK_RUNTIME
// and the profile's overrides included) followed by "/openai/v1".
Result<std::string> codex_base_url(const Region& region);

}  // namespace quorvel::core
