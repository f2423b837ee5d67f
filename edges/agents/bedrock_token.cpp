/*
 * Mints a bearer token by presigning a POST request for a fixed host and encoding the resulting
 * address, without its scheme, as the token text. The lifetime and expiry are settled before
 * anything is signed, so a refused lifetime costs no signature. The form that takes separate key
 * strings checks them, packs them into AwsCredentials and hands over to the first form. The
 * finished address is itself the secret and is kept out of error messages.
 */
#include "edges/agents/bedrock_token.hpp"

#include <cstdint>
#include <limits>

#include "domain/result.hpp"
#include "domain/validation.hpp"
#include "edges/aws/sigv4.hpp"

namespace quorvel::edges {
namespace {

// Used both to build the address and to measure the prefix cut from it, so the two stay in step.
constexpr std::string_view kScheme = "https://";

}  // namespace

Result<agents::BearerToken> mint_bedrock_token(const AwsCredentials& credentials, const Region& region,
                                               Duration lifetime, UnixTime now) {
  QV_TRY(secs, agents::lifetime_whole_seconds(lifetime));
  // The same secs value sets the token's expiry here and the presign's validity below. If the
  // credentials expire sooner, the reported expiry is theirs.
  QV_TRY(expiry, agents::token_expiry(now, secs, credentials.expiry));

  const std::string target = "/?Action=" + std::string(agents::kBedrockTokenAction);
  // The signed host header, the request's host and the host in the address must be the same
  // constant, or the signature would not match the address. The region does not alter the host; it
  // enters through the signing parameters.
  const aws::HeaderView headers[] = {{"host", agents::kBedrockGlobalHost}};
  const aws::SignableRequest request{"POST", target, headers, agents::kBedrockGlobalHost, {}, std::nullopt};
  const aws::SigningParams params{region.name(), agents::kBedrockSigningName, now, aws::SignerSettings::standard()};
  auto presigned = aws::presign(request, credentials, params, secs);
  if (!presigned) {
    // The signer's own text names no secret; the address is not built yet.
    Error failure(ErrorKind::Unexpected, "SigV4 presigning failed: " + presigned.error().message());
    // The error is moved only after its message was read for the text above.
    failure.with_source(std::move(presigned).error());
    return failure;
  }
  std::string address = std::string(kScheme) + std::string(agents::kBedrockGlobalHost) + "/?" + presigned->query;
  if (!address.starts_with(kScheme)) {
    // Never the address itself: it is the token.
    return Error(ErrorKind::Unexpected, "the presigned URL did not start with https://: its scheme and host were " +
                                            std::string(kScheme) + std::string(agents::kBedrockGlobalHost));
  }
  // A view into address, so address must stay alive and unchanged until token_text returns.
  std::string_view rest(address);
  rest.remove_prefix(kScheme.size());
  return agents::BearerToken{agents::token_text(rest), expiry, region};
}

Result<agents::BearerToken> mint_bedrock_token_with_credentials(const Region& region, std::string access_key_id,
                                                                std::string secret_access_key,
                                                                std::optional<std::string> session_token,
                                                                double credentials_expires_at,
                                                                std::optional<double> ttl_seconds, UnixTime now) {
  QV_TRY(expires, seconds_to_duration(credentials_expires_at));
  // The limit is the largest signed 64-bit value: an expiry of 2^63 seconds passes the conversion
  // above, which allows anything below 2^64, but is refused here.
  if (expires.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error::invalid_arg("credential expiry is out of range");
  }
  QV_TRY(lifetime, agents::token_lifetime(ttl_seconds));
  // The session token is not part of this test, since it is optional.
  if (access_key_id.empty() || secret_access_key.empty()) {
    return Error::invalid_arg("explicit AWS signing credentials must not be empty");
  }
  // The strings are moved from here on, so the emptiness test has to come earlier. The fractional
  // part of the expiry is kept as nanoseconds.
  const AwsCredentials credentials{std::move(access_key_id), std::move(secret_access_key), std::move(session_token),
                                   UnixTime{expires.secs, expires.nanos}};
  return mint_bedrock_token(credentials, region, lifetime, now);
}

}  // namespace quorvel::edges
