// Bedrock bearer tokens: the lifetime rule, the expiry, and the token's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/agents/bearer_token.hpp"
#include "domain/base64.hpp"
#include "edges/agents/bedrock_token.hpp"

namespace quorvel::edges {
namespace {

// Mints Bedrock bearer tokens and checks their expiry, their text and the refusals. One test runs
// a table through the entry point that takes the key, secret and times as plain values; the other
// mints from an AwsCredentials and decodes the token back into the address it carries. Both pass
// kNow as the current time, so expected expiries are plain sums on 1,700,000,000 and no real clock
// is involved.
constexpr UnixTime kNow{1'700'000'000, 123'456'789};

std::string lifetime_message(std::uint64_t whole) {
  return "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); " + std::to_string(whole) +
         " seconds was asked for. The ceiling is the token generator's `TOKEN_DURATION`, and the service "
         "additionally caps validity at the signing credentials' own expiry.";
}

// The prefix is 16 characters long, and what follows must pass the strict base64 decoder. Text
// that does not decode gives an empty string besides the failed expectation.
std::string decoded(const std::string& token) {
  EXPECT_TRUE(token.starts_with("bedrock-api-key-"));
  auto bytes = base64::decode(std::string_view(token).substr(16));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(BedrockToken, ExplicitCredentialsTable) {
  struct Case {
    const char* what;
    double credentials_expires_at;
    // None asks for the default lifetime, which the table shows to be the full 43200 seconds.
    std::optional<double> ttl;
    std::string key, secret;
    std::string message;  // empty: minted
    double expires_at = 0;
  };
  // One day ahead, beyond the 12-hour ceiling, so these credentials do not shorten a token.
  const double later = static_cast<double>(kNow.secs) + 86'400;
  // The ceiling is compared before the fraction is dropped: 43200.5 is refused, while 60.9 passes
  // and becomes 60. Credentials that end in 600 seconds shorten the default lifetime instead of
  // causing a refusal.
  const std::vector<Case> cases = {
      {"the ceiling", later, 43200.0, "AKID", "s", "", static_cast<double>(kNow.secs) + 43200},
      {"default lifetime", later, std::nullopt, "AKID", "s", "", static_cast<double>(kNow.secs) + 43200},
      {"fraction dropped", later, 60.9, "AKID", "s", "", static_cast<double>(kNow.secs) + 60},
      {"above the ceiling", later, 43200.5, "AKID", "s", lifetime_message(43200)},
      {"zero", later, 0.0, "AKID", "s", lifetime_message(0)},
      {"below a second", later, 0.5, "AKID", "s", lifetime_message(0)},
      {"negative", later, -1.0, "AKID", "s",
       "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {"credentials capping", static_cast<double>(kNow.secs) + 600, std::nullopt, "AKID", "s", "",
       static_cast<double>(kNow.secs) + 600},
      {"credentials expired", static_cast<double>(kNow.secs) - 1, std::nullopt, "AKID", "s",
       "AWS signing credentials have expired; obtain a fresh session"},
      {"expiry negative", -1.0, std::nullopt, "AKID", "s",
       "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {"expiry out of range", 1e19, std::nullopt, "AKID", "s", "credential expiry is out of range"},
      {"empty secret", later, std::nullopt, "AKID", "", "explicit AWS signing credentials must not be empty"},
      {"empty key", later, std::nullopt, "", "s", "explicit AWS signing credentials must not be empty"},
  };
  for (const auto& c : cases) {
    auto token = mint_bedrock_token_with_credentials(Region::us_east_1(), c.key, c.secret, std::nullopt,
                                                     c.credentials_expires_at, c.ttl, kNow);
    if (c.message.empty()) {
      ASSERT_TRUE(token.ok()) << c.what << ": " << token.error().message();
      EXPECT_EQ(token->expires_at_secs(), c.expires_at) << c.what;
      // kNow has a nanosecond part, so this shows that the expiry is cut to whole seconds.
      EXPECT_EQ(token->expires_at.nanos, 0u) << c.what;
    } else {
      ASSERT_FALSE(token.ok()) << c.what;
      EXPECT_EQ(token.error().kind(), ErrorKind::InvalidArg) << c.what;
      EXPECT_EQ(token.error().message(), c.message) << c.what;
    }
  }
}

TEST(BedrockToken, TextIsThePresignedAddress) {
  // The session token holds '/' and '+' so that the percent-encoding below has something to act
  // on.
  const AwsCredentials creds{"AKIDEXAMPLE", "secret", "session/token+", UnixTime{kNow.secs + 600, 0}};
  auto token = mint_bedrock_token(creds, Region::eu_west_1(), Duration::from_secs(43200), kNow);
  ASSERT_TRUE(token.ok());
  // 43200 seconds were asked for, but the credentials end after 600, and the earlier time wins.
  EXPECT_EQ(token->expires_at, (UnixTime{kNow.secs + 600, 0}));
  const std::string text = decoded(token->text);
  EXPECT_TRUE(text.starts_with("bedrock.amazonaws.com/?Action=CallWithBearerToken&X-Amz-Algorithm=AWS4-HMAC-SHA256&"))
      << text;
  EXPECT_TRUE(text.ends_with("&Version=1")) << text;
  // The address still carries the lifetime asked for; only expires_at reflects the credentials'
  // end.
  EXPECT_NE(text.find("&X-Amz-Expires=43200&"), std::string::npos);
  EXPECT_NE(text.find("%2Feu-west-1%2Fbedrock%2Faws4_request"), std::string::npos);
  EXPECT_NE(text.find("&X-Amz-Date=20231114T221320Z&"), std::string::npos);
  EXPECT_NE(text.find("X-Amz-Security-Token=session%2Ftoken%2B"), std::string::npos);
  // The printed form gives the token's size in place of its text, so printing a token does not
  // disclose it.
  EXPECT_EQ(token->repr().find(token->text), std::string::npos);
  EXPECT_EQ(token->repr(), "BearerToken(<" + std::to_string(token->text.size()) +
                               " bytes>, region=\"eu-west-1\", expires_at=1700000600)");
}

}  // namespace
}  // namespace quorvel::edges
