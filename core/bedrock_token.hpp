// Minting a Bedrock bearer token with the default AWS credential chain.
#pragma once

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

}  // namespace quorvel::core
