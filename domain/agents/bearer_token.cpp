/*
 * Works out how long a token may live and when it ends, and builds its text. token_lifetime yields
 * the Duration that lifetime_whole_seconds takes, and the whole seconds from there are what
 * token_expiry adds to the signing time.
 */
#include "domain/agents/bearer_token.hpp"

#include <cmath>

#include "domain/base64.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::agents {

std::string BearerToken::repr() const {
  const auto rounded = static_cast<long long>(std::llround(expires_at_secs()));
  return "BearerToken(<" + std::to_string(text.size()) + " bytes>, region=" + quote(region.name()) +
         ", expires_at=" + std::to_string(rounded) + ")";
}

Result<Duration> token_lifetime(std::optional<double> ttl_seconds) {
  if (!ttl_seconds) return Duration::from_secs(kMaxTokenLifetimeSecs);
  return seconds_to_duration(*ttl_seconds);
}

Result<std::uint32_t> lifetime_whole_seconds(Duration lifetime) {
  const Duration ceiling = Duration::from_secs(kMaxTokenLifetimeSecs);
  // 0.9 s has secs 0 and stops here; 90.7 s passes and becomes 90. The bound also keeps the
  // narrowing cast below lossless.
  if (lifetime.secs == 0 || lifetime > ceiling) {
    return Error::invalid_arg(
        "a Bedrock bearer token lives between 1 and " + std::to_string(kMaxTokenLifetimeSecs) + " seconds (" +
        std::to_string(kMaxTokenLifetimeSecs / 3600) + " hours); " + std::to_string(lifetime.secs) +
        " seconds was asked for. The ceiling is the token generator's `TOKEN_DURATION`, and the service "
        "additionally caps validity at the signing credentials' own expiry.");
  }
  return static_cast<std::uint32_t>(lifetime.secs);
}

Result<UnixTime> token_expiry(UnixTime now, std::uint32_t lifetime_secs, std::optional<UnixTime> credentials_expiry) {
  UnixTime expiry{now.secs + lifetime_secs, 0};
  if (credentials_expiry && *credentials_expiry < expiry) expiry = *credentials_expiry;
  // With a lifetime of at least 1 the computed expiry is later than now, so only the credentials'
  // expiry can lead here.
  if (expiry <= now) return Error::invalid_arg("AWS signing credentials have expired; obtain a fresh session");
  return expiry;
}

std::string token_text(std::string_view presigned_without_scheme) {
  std::string address(presigned_without_scheme);
  // Joined with "&", so the address must already carry a query string.
  address += "&Version=1";
  return std::string(kBedrockTokenPrefix) + base64::encode(address);
}

}  // namespace quorvel::agents
