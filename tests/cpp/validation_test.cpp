// Shared validation rules and their helpers:
// ranges, hook timeouts, float seconds, the client-deadline error, the tunnel
// identity, the Dockerfile root user, the trailing-whitespace trim.
#include "domain/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "domain/base64.hpp"
#include "domain/text.hpp"
#include "fill_template.hpp"

namespace quorvel {
namespace {

using testing::fill_template;

// Message templates, written out in full.
constexpr std::string_view kHookRefusal =
    "{} timeout of {}s is outside the accepted range 1..{} (service model {}). The two hook families have "
    "ceilings 60x apart — {} caps at {}s while the other family caps at {}s — because a build hook waits on a "
    "Dockerfile and a run hook waits on a daemon that is already booted (docs/PLATFORM.md, 'The `runHookPayload` "
    "ceiling is 4096 bytes, and the service model states it').";
constexpr std::string_view kSecondsRefusal =
    "{} seconds is not a duration: it must be finite, non-negative and below 2^64";
constexpr std::string_view kCauseNegative = "cannot convert float seconds to Duration: value is negative";
constexpr std::string_view kCauseTooBig = "cannot convert float seconds to Duration: value is either too big or NaN";
constexpr std::string_view kWaitTimeout =
    "{} within {}s. This is a client-side deadline: nothing was cancelled, so the resource is in whatever state "
    "the service last reported.";
constexpr std::string_view kSeedLength =
    "the identity seed is {} bytes, and an x25519 static secret is exactly {}. A seed of another length is a "
    "different derivation, not a shorter one. It travels as standard base64 beside the agent token in the "
    "run-hook payload.";
constexpr std::string_view kSeedAllZero =
    "the identity seed is all zero bytes, which every caller with a broken random source would produce "
    "identically. Refused rather than installed: a shared identity proves nothing about which VM answered.";
constexpr std::string_view kSeedNotBase64 =
    "the identity host seed is not valid base64. It is the identityHostSeed value from `run --identity`'s "
    "envelope, or the registry record's identityHostSeed field.";
constexpr std::string_view kKeyNotBase64 =
    "the identity VM public key is not valid base64. It is the identityVmPublicKey value from `run "
    "--identity`'s envelope.";
constexpr std::string_view kStoredSeed = "the stored host seed: {}";
constexpr std::string_view kStoredKeyLength = "the stored VM public key is {} bytes, and an x25519 public key is exactly {}";
constexpr std::string_view kHalfIdentity =
    "the record for {} carries one half of its tunnel identity and not the other; the host seed and the VM public "
    "key are a pair";
// The cost model's suffix.
constexpr std::string_view kCostSuffix = ", and a negative one would silently produce a credit on the report";

void expect_invalid_arg(const Error& e, std::string_view message) {
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArg);
  EXPECT_FALSE(e.wire_kind().has_value());
  EXPECT_EQ(e.message(), message);
}

// ---- Ranges and hook timeouts ----------------------------------------------

TEST(InRange, InclusiveBounds) {
  struct Case {
    U32Range range;
    std::uint32_t n;
    bool inside;
  };
  const Case cases[] = {
      {{1, 60}, 0, false},  {{1, 60}, 1, true},          {{1, 60}, 60, true},
      {{1, 60}, 61, false}, {{5, 5}, 5, true},           {{5, 5}, 4, false},
      {{5, 5}, 6, false},   {{0, UINT32_MAX}, 0, true},  {{0, UINT32_MAX}, UINT32_MAX, true},
      {{7, 3}, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_range(c.range, c.n), c.inside) << c.range.lower << ".." << c.range.upper << " " << c.n;
}

TEST(HookTimeout, RunHookAcceptsItsRange) {
  for (std::uint32_t s : {1u, 2u, 30u, 59u, 60u}) {
    auto t = RunHookTimeout::create(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(t->seconds(), s);
    EXPECT_EQ(RunHookTimeout::new_(s)->seconds(), s);
  }
}

TEST(HookTimeout, RunHookRefusesOutside) {
  for (std::uint32_t s : {0u, 61u, 3600u, UINT32_MAX}) {
    auto t = RunHookTimeout::create(s);
    ASSERT_FALSE(t.ok()) << s;
    expect_invalid_arg(t.error(), fill_template(kHookRefusal, {"zarizovHooks", std::to_string(s), "60", "2025-09-09",
                                                             "zarizovHooks", "60", "3600"}));
    EXPECT_EQ(t.error().source(), nullptr);
  }
  auto t = RunHookTimeout::create(61);
  EXPECT_EQ(t.error().message().rfind(
                "zarizovHooks timeout of 61s is outside the accepted range 1..60 (service model 2025-09-09).", 0),
            0u);
  EXPECT_NE(t.error().message().find("zarizovHooks caps at 60s while the other family caps at 3600s"),
            std::string::npos);
}

TEST(HookTimeout, BuildHookAcceptsItsRange) {
  for (std::uint32_t s : {1u, 60u, 61u, 3599u, 3600u}) {
    auto t = BuildHookTimeout::create(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(t->seconds(), s);
    EXPECT_EQ(BuildHookTimeout::new_(s)->seconds(), s);
  }
}

TEST(HookTimeout, BuildHookRefusesOutside) {
  for (std::uint32_t s : {0u, 3601u, 86400u, UINT32_MAX}) {
    auto t = BuildHookTimeout::create(s);
    ASSERT_FALSE(t.ok()) << s;
    expect_invalid_arg(t.error(), fill_template(kHookRefusal, {"zarizovImageHooks", std::to_string(s), "3600",
                                                             "2025-09-09", "zarizovImageHooks", "3600", "60"}));
  }
  EXPECT_EQ(BuildHookTimeout::create(3601).error().message().rfind(
                "zarizovImageHooks timeout of 3601s is outside the accepted range 1..3600 (service model 2025-09-09).",
                0),
            0u);
}

TEST(HookTimeout, ValuesCompare) {
  EXPECT_EQ(*RunHookTimeout::create(5), *RunHookTimeout::create(5));
  EXPECT_NE(*BuildHookTimeout::create(5), *BuildHookTimeout::create(6));
}

// ---- Seconds ----------------------------------------------------------------

struct SecondsCase {
  double x;
  std::uint64_t secs;
  std::uint32_t nanos;
};

// Expected values from Rust's Duration::try_from_secs_f64.
const SecondsCase kSeconds[] = {
    {0.0, 0, 0},
    {-0.0, 0, 0},
    {1.5, 1, 500'000'000},
    {1e-10, 0, 0},
    {4.9e-10, 0, 0},
    {5e-10, 0, 1},  // the double just above half a nanosecond
    {1e-9, 0, 1},
    {1.5e-9, 0, 1},
    {2.5e-9, 0, 3},
    {3.5e-9, 0, 3},
    {0.1, 0, 100'000'000},
    {0.3, 0, 300'000'000},
    {0.9999999995, 0, 999'999'999},
    {0.9999999999, 1, 0},  // rounds up into the next second
    {1.9999999999999998, 2, 0},
    {1.0000000005, 1, 1},
    {123.456789012345, 123, 456'789'012},
    {2700.4, 2700, 400'000'000},
    // Exact ties (dyadic fractions): half a nanosecond goes to the even one.
    {1.0 / 1024, 0, 976'562},  // 976562.5
    {3.0 / 1024, 0, 2'929'688},  // 2929687.5
    {5.0 / 1024, 0, 4'882'812},
    {7.0 / 1024, 0, 6'835'938},
    {1.0 + 1.0 / 1024, 1, 976'562},
    {12345.0 + 3.0 / 1024, 12345, 2'929'688},
    {1.0 / 2048, 0, 488'281},  // 488281.25
    {1.0 / 4096, 0, 244'141},  // 244140.625
    {std::numeric_limits<double>::min(), 0, 0},
    {std::numeric_limits<double>::denorm_min(), 0, 0},
    {4503599627370495.5, 4503599627370495, 500'000'000},
    {1e19, 10'000'000'000'000'000'000ULL, 0},
    {18446744073709549568.0, 18446744073709549568ULL, 0},  // the largest double below 2^64
};

TEST(SecondsToDuration, ConvertsRoundingToTheNearestNanosecond) {
  for (const auto& c : kSeconds) {
    auto d = seconds_to_duration(c.x);
    ASSERT_TRUE(d.ok()) << c.x;
    EXPECT_EQ(d->secs, c.secs) << c.x;
    EXPECT_EQ(d->nanos, c.nanos) << c.x;
  }
  EXPECT_EQ(std::nextafter(18446744073709551616.0, 0.0), 18446744073709549568.0);
}

struct RefusedSeconds {
  double x;
  std::string_view shown;
  bool negative;
};

const RefusedSeconds kRefusedSeconds[] = {
    {-1.0, "-1", true},
    {-0.5, "-0.5", true},
    {-std::numeric_limits<double>::infinity(), "-inf", true},
    {std::numeric_limits<double>::infinity(), "inf", false},
    {std::numeric_limits<double>::quiet_NaN(), "NaN", false},
    {-std::numeric_limits<double>::quiet_NaN(), "NaN", false},
    {18446744073709551616.0, "18446744073709552000", false},  // 2^64, shortest form
    {1e20, "100000000000000000000", false},
    {-1052730259603333.25, "-1052730259603333.3", true},  // a shortest-form tie goes away from zero
    {-std::numeric_limits<double>::denorm_min(),
     "-0."
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000005",
     true},
};

TEST(SecondsToDuration, RefusesWithMessageAndCause) {
  for (const auto& c : kRefusedSeconds) {
    auto d = seconds_to_duration(c.x);
    ASSERT_FALSE(d.ok()) << c.shown;
    expect_invalid_arg(d.error(), fill_template(kSecondsRefusal, {c.shown}));
    ASSERT_NE(d.error().source(), nullptr) << c.shown;
    EXPECT_EQ(d.error().source()->message(), c.negative ? kCauseNegative : kCauseTooBig) << c.shown;
  }
  EXPECT_EQ(seconds_to_duration(-1.0).error().message(),
            "-1 seconds is not a duration: it must be finite, non-negative and below 2^64");
}

TEST(SecondsToDuration, CallerSuffixFollowsTheMessage) {
  auto d = seconds_to_duration(-2.5, kCostSuffix);
  ASSERT_FALSE(d.ok());
  expect_invalid_arg(d.error(), "-2.5 seconds is not a duration: it must be finite, non-negative and below 2^64, and "
                                "a negative one would silently produce a credit on the report");
  EXPECT_EQ(d.error().source()->message(), kCauseNegative);
  EXPECT_TRUE(seconds_to_duration(2.5, kCostSuffix).ok());
}

TEST(OptionalSecsToDuration, NoneStaysNone) {
  auto none = optional_secs_to_duration(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto some = optional_secs_to_duration(0.25);
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ(**some, (Duration{0, 250'000'000}));

  auto bad = optional_secs_to_duration(std::numeric_limits<double>::quiet_NaN(), kCostSuffix);
  ASSERT_FALSE(bad.ok());
  expect_invalid_arg(bad.error(), fill_template(kSecondsRefusal, {"NaN"}) + std::string(kCostSuffix));
  EXPECT_EQ(bad.error().source()->message(), kCauseTooBig);
}

// ---- Client deadline --------------------------------------------------------

TEST(WaitTimeoutError, WholeSecondsRoundedHalfToEven) {
  struct Case {
    Duration waited;
    std::string_view shown;
  };
  // Expected values from Rust's format!("{:.0}", d.as_secs_f64()).
  const Case cases[] = {
      {{0, 0}, "0"},
      {{0, 499'999'999}, "0"},
      {{0, 500'000'000}, "0"},
      {{1, 500'000'000}, "2"},
      {{2, 500'000'000}, "2"},
      {{2700, 400'000'000}, "2700"},
      {{2700, 500'000'000}, "2700"},
      {{2701, 500'000'000}, "2702"},
      {{59, 999'999'999}, "60"},
      {{600, 0}, "600"},
      {{UINT64_MAX, 999'999'999}, "18446744073709551616"},
  };
  for (const auto& c : cases) {
    Error e = wait_timeout_error("image build did not finish", c.waited);
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_FALSE(e.wire_kind().has_value());
    EXPECT_EQ(e.source(), nullptr);
    EXPECT_EQ(e.message(), fill_template(kWaitTimeout, {"image build did not finish", c.shown}));
  }
  EXPECT_EQ(wait_timeout_error("x", {2700, 400'000'000}).message(),
            "x within 2700s. This is a client-side deadline: nothing was cancelled, so the resource is in whatever "
            "state the service last reported.");
}

// ---- Host seed ---------------------------------------------------------------

std::vector<std::uint8_t> seed_bytes(std::uint8_t start = 1) {
  std::vector<std::uint8_t> b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

TEST(HostSeed, RefusesOtherLengths) {
  for (std::size_t n : {0u, 1u, 16u, 31u, 33u, 44u, 64u}) {
    const std::vector<std::uint8_t> bytes(n, 7);
    auto s = HostSeed::check(bytes);
    ASSERT_FALSE(s.ok()) << n;
    expect_invalid_arg(s.error(), fill_template(kSeedLength, {std::to_string(n), "32"}));
  }
}

TEST(HostSeed, RefusesAllZero) {
  const std::vector<std::uint8_t> zeros(32, 0);
  auto s = HostSeed::check(zeros);
  ASSERT_FALSE(s.ok());
  expect_invalid_arg(s.error(), kSeedAllZero);
  // Thirty-three zero bytes are refused for their length first.
  expect_invalid_arg(HostSeed::check(std::vector<std::uint8_t>(33, 0)).error(), fill_template(kSeedLength, {"33", "32"}));
}

TEST(HostSeed, AcceptsAnyOneNonZeroByte) {
  for (std::size_t i = 0; i < 32; ++i) {
    std::vector<std::uint8_t> bytes(32, 0);
    bytes[i] = static_cast<std::uint8_t>(i == 0 ? 0x80 : i);
    auto s = HostSeed::check(bytes);
    ASSERT_TRUE(s.ok()) << i;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), s->expose_secret().begin()));
  }
  EXPECT_TRUE(HostSeed::check(std::string(32, 'x')).ok());
}

TEST(HostSeed, NeverInADebugString) {
  auto s = HostSeed::check(seed_bytes());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->debug_string(), "HostSeed(<redacted>)");
  EXPECT_EQ(*s, *HostSeed::check(seed_bytes()));
  EXPECT_FALSE(*s == *HostSeed::check(seed_bytes(2)));
}

// ---- Tunnel identity ---------------------------------------------------------

const std::string kSeedText = base64::encode(seed_bytes(1));   // 44 characters
const std::string kKeyText = base64::encode(seed_bytes(100));  // 44 characters

TEST(TunnelIdentity, FromBase64RoundTrips) {
  ASSERT_EQ(kSeedText.size(), 44u);
  auto id = TunnelIdentity::from_base64(kSeedText, kKeyText);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->host_seed_base64(), kSeedText);
  EXPECT_EQ(id->vm_public_key_base64(), kKeyText);
  EXPECT_EQ(id->host_seed_base64().size(), 44u);
  EXPECT_EQ(id->vm_public_key_base64().size(), 44u);
  const auto key = seed_bytes(100);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), id->vm_public_key().begin()));
  const auto seed = seed_bytes(1);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), id->host_seed().expose_secret().begin()));

  TunnelIdentity rebuilt(id->host_seed(), id->vm_public_key());
  EXPECT_EQ(rebuilt, *id);
}

TEST(TunnelIdentity, DebugStringRedactsTheSeed) {
  auto id = TunnelIdentity::from_base64(kSeedText, kKeyText);
  ASSERT_TRUE(id.ok());
  const std::string dbg = id->debug_string();
  EXPECT_EQ(dbg, "TunnelIdentity { host_seed: HostSeed(<redacted>), vm_public_key: \"" + kKeyText + "\" }");
  EXPECT_EQ(dbg.find(kSeedText), std::string::npos);
}

TEST(TunnelIdentity, FromBase64FirstFailureWins) {
  const std::string seed31 = base64::encode(std::vector<std::uint8_t>(31, 9));
  const std::string seed33 = base64::encode(std::vector<std::uint8_t>(33, 9));
  const std::string zeros = base64::encode(std::vector<std::uint8_t>(32, 0));
  const std::string key31 = base64::encode(std::vector<std::uint8_t>(31, 9));
  const std::string key33 = base64::encode(std::vector<std::uint8_t>(33, 9));
  const std::string unpadded = kSeedText.substr(0, 43);  // the "=" dropped
  ASSERT_EQ(kSeedText.back(), '=');

  struct Case {
    std::string seed;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {"not base64!", "also not", std::string(kSeedNotBase64)},
      {unpadded, kKeyText, std::string(kSeedNotBase64)},
      {"", "", fill_template(kStoredSeed, {fill_template(kSeedLength, {"0", "32"})})},
      {kSeedText, unpadded, std::string(kKeyNotBase64)},
      {kSeedText, kKeyText + "\n", std::string(kKeyNotBase64)},
      {seed31, "not base64", std::string(kKeyNotBase64)},  // both decode before any length check
      {seed31, kKeyText, fill_template(kStoredSeed, {fill_template(kSeedLength, {"31", "32"})})},
      {seed33, key31, fill_template(kStoredSeed, {fill_template(kSeedLength, {"33", "32"})})},
      {zeros, key31, fill_template(kStoredSeed, {kSeedAllZero})},
      {kSeedText, key31, fill_template(kStoredKeyLength, {"31", "32"})},
      {kSeedText, key33, fill_template(kStoredKeyLength, {"33", "32"})},
      {kSeedText, "", fill_template(kStoredKeyLength, {"0", "32"})},
  };
  for (const auto& c : cases) {
    auto id = TunnelIdentity::from_base64(c.seed, c.key);
    ASSERT_FALSE(id.ok()) << c.seed << " / " << c.key;
    expect_invalid_arg(id.error(), c.message);
    EXPECT_EQ(id.error().source(), nullptr);
  }
  EXPECT_EQ(TunnelIdentity::from_base64(kSeedText, key31).error().message(),
            "the stored VM public key is 31 bytes, and an x25519 public key is exactly 32");
}

TEST(TunnelIdentityFromRecord, NeitherHalfIsNoIdentity) {
  auto r = tunnel_identity_from_record("dev", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(TunnelIdentityFromRecord, BothHalvesAreDecoded) {
  const std::optional<std::string> seed = kSeedText, key = kKeyText;
  auto r = tunnel_identity_from_record("dev", seed, key);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->host_seed_base64(), kSeedText);
  EXPECT_EQ((*r)->vm_public_key_base64(), kKeyText);

  auto bad = tunnel_identity_from_record("dev", kSeedText, "AAAA");
  ASSERT_FALSE(bad.ok());
  expect_invalid_arg(bad.error(), fill_template(kStoredKeyLength, {"3", "32"}));
}

TEST(TunnelIdentityFromRecord, OneHalfIsRefused) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> seed;
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {"dev", std::nullopt, kKeyText},
      {"dev", kSeedText, std::nullopt},
      {"odd \"name\"\\", std::nullopt, kKeyText},
      {"", kSeedText, std::nullopt},
      {"dev", std::nullopt, "not even base64"},  // the pair rule comes before decoding
  };
  for (const auto& c : cases) {
    auto r = tunnel_identity_from_record(c.name, c.seed, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    expect_invalid_arg(r.error(), fill_template(kHalfIdentity, {quote(c.name)}));
  }
  EXPECT_EQ(tunnel_identity_from_record("odd \"name\"\\", std::nullopt, kKeyText).error().message().rfind(
                "the record for \"odd \\\"name\\\"\\\\\" carries one half", 0),
            0u);
}

// ---- Dockerfile root user ----------------------------------------------------

TEST(Dockerfile, IsRootUser) {
  struct Case {
    std::string_view user;
    bool root;
  };
  const Case cases[] = {
      {"root", true},     {"0", true},       {"Root", false},  {"ROOT", false}, {" root", false},
      {"root ", false},   {"root\n", false}, {"00", false},    {"", false},     {"root:root", false},
      {"0:0", false},     {"1000", false},   {"rooted", false}, {" 0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dockerfile::is_root_user(c.user), c.root) << '"' << c.user << '"';
}

// ---- Trailing trim -------------------------------------------------------------

TEST(TrimEndWhitespace, RemovesTrailingUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"task", "task"},
      {"task \t\r\n", "task"},
      {"  task  ", "  task"},
      {"a b\u00a0\u2003\u3000", "a b"},
      {"\u0085\u2028\u2029", ""},
      {"x\u200b", "x\u200b"},  // zero-width space is not White_Space
      {"fix the build\n", "fix the build"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_end_whitespace(c.text), c.trimmed) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quorvel
