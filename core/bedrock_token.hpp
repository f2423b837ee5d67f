// Minting a Bedrock bearer token with the default AWS credential chain.
#pragma once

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

// Where Codex reaches Bedrock for a token of `region`: the Bedrock runtime's
// address as the AWS configuration resolves it (AWS_ENDPOINT_URL_BEDROCK_RUNTIME
// and the profile's overrides included) followed by "/openai/v1".
Result<std::string> codex_base_url(const Region& region);

}  // namespace quorvel::core
