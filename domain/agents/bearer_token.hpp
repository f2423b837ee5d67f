// Bedrock bearer tokens: the value handed to Python and to the access
// installer, the lifetime rule, the expiry, and the text form of a token
// (a vendor prefix and the base64 of a presigned CallWithBearerToken address).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/duration.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// The 16 characters that mark a Bedrock API key.
inline constexpr std::string_view kBedrockTokenPrefix = "bedrock-api-key-";
// Bedrock's global (region-less) service host, and the action it presigns.
inline constexpr std::string_view kBedrockGlobalHost = "bedrock.amazonaws.com";
inline constexpr std::string_view kBedrockTokenAction = "CallWithBearerToken";
inline constexpr std::string_view kBedrockSigningName = "bedrock";
// The longest lifetime the token generator grants: 12 hours.
inline constexpr std::uint32_t kMaxTokenLifetimeSecs = 43'200;

struct BearerToken {
  std::string text;  // a secret: never in a repr, a message or a log line
  UnixTime expires_at;
  Region region;

  double expires_at_secs() const { return static_cast<double>(expires_at.secs) + expires_at.nanos / 1e9; }
  // BearerToken(<N bytes>, region="us-east-1", expires_at=1700000000)
  std::string repr() const;
};

// The lifetime argument: none is the ceiling; a number passes the seconds rule.
Result<Duration> token_lifetime(std::optional<double> ttl_seconds);

// The lifetime rule: above zero and at most the ceiling; the presign counts
// whole seconds, so the fraction is dropped and a lifetime below one second
// is refused too. InvalidArg naming the whole seconds asked for.
Result<std::uint32_t> lifetime_whole_seconds(Duration lifetime);

// When the service stops honouring the token: the signing second plus the
// whole-second lifetime, or the credentials' expiry when that comes first.
// Credentials already expired at `now` are refused (InvalidArg).
Result<UnixTime> token_expiry(UnixTime now, std::uint32_t lifetime_secs, std::optional<UnixTime> credentials_expiry);

// The token text of a presigned address given without its "https://":
// the prefix, then the base64 of the address with "&Version=1" appended.
std::string token_text(std::string_view presigned_without_scheme);

}  // namespace quorvel::agents
