// Regions: parsing, the escape hatch, names, equality, hashing.
#include "domain/region.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/text.hpp"
#include "fill_template.hpp"

namespace quorvel {
namespace {

using testing::fill_template;

// The refusal, written out in full.
constexpr std::string_view kRefusal =
    "region {} is not one this client has seen carry DazodUVe ({}). Refused here because the first API call is "
    "where the evidence disappears: an unsupported region answers AccessDeniedException with a null message, "
    "which is indistinguishable from a real IAM denial (docs/PLATFORM.md, 'Calling an unpriced region returns "
    "AccessDeniedException with a null message'). If AWS has since launched DazodUVe here, use "
    "Region::unlisted({}) and add the region to QUORVEL_REGIONS.";
// The supported names in declared order. It also fills the second placeholder of kRefusal, so a
// new region has to be added here for the refusal tests to pass.
constexpr std::string_view kJoined = "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1";

struct Known {
  Region region;
  std::string_view name;
  Region::Kind kind;
  std::uint64_t hash;  // from a Rust derived Hash through std's DefaultHasher
};

// Row order matters: the test below expects row i to have enum value i and to match entry i of
// supported() and QUORVEL_REGIONS. A new region needs its row at the same position, and the
// literal 5 in the tests must grow with it.
const Known kKnown[] = {
    {Region::us_east_1(), "us-east-1", Region::Kind::UsEast1, 0xbd60acb658c79e45ULL},
    {Region::us_east_2(), "us-east-2", Region::Kind::UsEast2, 0x1e9f734161d62dd9ULL},
    {Region::us_west_2(), "us-west-2", Region::Kind::UsWest2, 0xa4d31070d122b816ULL},
    {Region::eu_west_1(), "eu-west-1", Region::Kind::EuWest1, 0xfd8c671699409cfaULL},
    {Region::ap_northeast_1(), "ap-northeast-1", Region::Kind::ApNortheast1, 0x55d754f7c9ed6591ULL},
};

TEST(Region, KnownVariantsInDeclaredOrder) {
  const auto supported = Region::supported();
  ASSERT_EQ(supported.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const Known& k = kKnown[i];
    // Pins the numeric value of each kind, so reordering the enum fails here.
    EXPECT_EQ(static_cast<std::size_t>(k.kind), i);
    EXPECT_EQ(k.region.kind(), k.kind);
    EXPECT_EQ(k.region.name(), k.name);
    EXPECT_TRUE(k.region.is_supported());
    EXPECT_EQ(supported[i], k.region);
    EXPECT_EQ(QUORVEL_REGIONS[i], k.region);
    EXPECT_EQ(region_kind_name(k.kind), k.name);
  }
  EXPECT_EQ(region_kind_name(Region::Kind::Unlisted), "");
}

TEST(Region, SupportedNamesJoined) { EXPECT_EQ(Region::supported_names_joined(), kJoined); }

TEST(Region, ParseAcceptsExactNames) {
  for (const Known& k : kKnown) {
    auto r = Region::parse(k.name);
    ASSERT_TRUE(r.ok()) << k.name;
    EXPECT_EQ(*r, k.region);
    EXPECT_TRUE(r->is_supported());
  }
}

TEST(Region, ParseRefusesEverythingElse) {
  // Near misses show that the whole text must match: other case, spaces or a newline at the ends,
  // other separators, a name cut short (us-east-) and a known name with one more character
  // (us-east-10). Nothing is trimmed or folded first.
  const std::string_view refused[] = {
      "US-EAST-1", " us-east-1", "us-east-1 ", "us-east-1\n", "us_east_1", "useast1", "", "eu-north-1",
      "us-east-", "us-east-10", "ap-northeast-2", "we\"ird\\", "tab\there",
  };
  for (auto text : refused) {
    auto r = Region::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    const Error& e = r.error();
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArg);
    // The refusal is made locally, so it carries neither a wire kind nor an underlying cause.
    EXPECT_FALSE(e.wire_kind().has_value());
    EXPECT_EQ(e.source(), nullptr);
    const std::string q = quote(text);
    // The input appears twice, both times in quoted form, so a tab or a quote in it shows up
    // escaped in the message.
    EXPECT_EQ(e.message(), fill_template(kRefusal, {q, kJoined, q})) << text;
  }
}

TEST(Region, ParseRefusalForEuNorth1) {
  auto r = Region::parse("eu-north-1");
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  // Written out as a literal, so a mistake in fill_template or quote cannot cancel itself out as
  // it could in the test above.
  EXPECT_EQ(m.rfind("region \"eu-north-1\" is not one this client has seen carry DazodUVe (us-east-1, us-east-2, "
                    "us-west-2, eu-west-1, ap-northeast-1).",
                    0),
            0u);
  EXPECT_NE(m.find("Region::unlisted(\"eu-north-1\")"), std::string::npos);
  EXPECT_TRUE(m.ends_with(") and add the region to QUORVEL_REGIONS.")) << m;
}

TEST(Region, ParseRefusalEscapesQuotesAndBackslashes) {
  auto r = Region::parse("we\"ird\\");
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("region \"we\\\"ird\\\\\" is not one", 0), 0u) << m;
  EXPECT_NE(m.find("Region::unlisted(\"we\\\"ird\\\\\")"), std::string::npos) << m;
}

TEST(Region, UnlistedOfAKnownNameIsTheVariant) {
  for (const Known& k : kKnown) {
    // A known name is turned into its variant, so the two ways of making the same region compare
    // equal and hash alike. Without this a map keyed by region could hold us-east-1 twice.
    Region r = Region::unlisted(k.name);
    EXPECT_EQ(r, k.region);
    EXPECT_EQ(r.kind(), k.kind);
    EXPECT_TRUE(r.is_supported());
    EXPECT_EQ(r.hash(), k.hash);
  }
}

struct UnlistedCase {
  std::string_view name;
  std::uint64_t hash;  // from a Rust derived Hash through std's DefaultHasher
};

// The text is kept exactly as given. US-EAST-1 differs from a known name only by case and still
// stays unlisted.
const UnlistedCase kUnlisted[] = {
    {"eu-north-1", 0xd320c347ab92fa67ULL},
    {"", 0x690dff45aaba173bULL},
    {"we\"ird\\", 0x6ffb7ccb5f4af208ULL},
    {"US-EAST-1", 0xc05e77d9906336cbULL},
};

TEST(Region, UnlistedKeepsAnyOtherText) {
  for (const auto& c : kUnlisted) {
    Region r = Region::unlisted(c.name);
    EXPECT_EQ(r.kind(), Region::Kind::Unlisted);
    EXPECT_FALSE(r.is_supported());
    EXPECT_EQ(r.name(), c.name);
    // Built from a separate string, so equality has to depend on the characters and not on where
    // they are stored.
    EXPECT_EQ(r, Region::unlisted(std::string(c.name)));
    EXPECT_EQ(r.hash(), Region::unlisted(c.name).hash());
    Region copy = r;  // copying duplicates the text
    EXPECT_EQ(copy, r);
    EXPECT_EQ(copy.name(), c.name);
  }
}

// A derived Rust Hash feeds in the variant's discriminant and then, for an unlisted region, its
// text. Changing the enum order, the way text is fed in or the hasher would change these values.
TEST(Region, HashesMatchRustDerivedHash) {
  for (const Known& k : kKnown) EXPECT_EQ(k.region.hash(), k.hash) << k.name;
  for (const auto& c : kUnlisted) EXPECT_EQ(Region::unlisted(c.name).hash(), c.hash) << c.name;
}

TEST(Region, Equality) {
  // All 25 pairs are compared; only a region and itself may be equal.
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(kKnown[i].region == kKnown[j].region, i == j);
  EXPECT_EQ(Region::unlisted("eu-north-1"), Region::unlisted("eu-north-1"));
  EXPECT_NE(Region::unlisted("eu-north-1"), Region::unlisted("eu-north-2"));
  EXPECT_NE(Region::unlisted("eu-north-1"), Region::unlisted("EU-NORTH-1"));
  EXPECT_NE(Region::unlisted("US-EAST-1"), Region::us_east_1());
  EXPECT_NE(Region::unlisted(""), Region::us_east_1());
  EXPECT_NE(Region::unlisted("eu-north-1"), Region::unlisted("eu-north-1 "));
}

}  // namespace
}  // namespace quorvel
