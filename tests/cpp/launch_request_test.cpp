// The launch request: its local checks and their texts, the connector rules,
// the logging choice, the run-hook payload ceiling, client tokens, the exact
// RunZarizov body, the send itself, and the egress posture.
#include "app/control/launch_request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"
#include "domain/control/egress_posture.hpp"
#include "fill_template.hpp"

namespace quorvel::control {
namespace {

using testing::ControlFixture;
using testing::fill_template;

// Fills the service model slot in the templates below. The idle refusal, the payload ceiling text
// and the request path spell the same value out, so they need their own edit when it changes.
constexpr std::string_view kDate = "2025-09-09";
// Has to agree with the Region::us_east_1() that RefusalsInOrder passes to check, because the
// customer ARN rows expect a refusal naming this region.
const std::string kRegion = "us-east-1";

// The region is fixed here, so an expectation for another region has to write its ARN out, as
// ConnectorArnsInListOrder does for eu-west-1.
std::string managed(std::string_view name) {
  return "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:" + std::string(name);
}
// The id is appended as given, so a caller can add a version ("a:3") or a deliberately bad ending
// ("c:7:x"). With an empty id the result is the bare 56-character prefix, which the length rows
// subtract from 2048.
std::string customer(std::string_view id, std::string_view region = "us-east-1") {
  return "arn:aws:lambda:" + std::string(region) + ":123456789012:network-connector:" + std::string(id);
}

// A request that passes check unedited, as the "defaults" row shows. Tests start from it and
// change only the fields under test, so a refusal can be put down to the edit. It sets no client
// token, which leaves run_zarizov to make one.
RunRequest base_request() {
  RunRequest r;
  r.image_identifier = "arn:aws:lambda:us-east-1:123456789012:zarizov-image:img";
  r.run_hook_payload = R"({"agent_token":"t"})";
  return r;
}

// ---- Identifier and port rules ------------------------------------------------------

constexpr std::string_view kIdEmpty =
    "{} is empty, but the identifier shapes require at least 1 character (service model {}). An empty identifier is "
    "not refused as a blank field — most of these are URI parameters, so it collapses the path onto the collection: "
    "`/dazoduve/` is the listing rather than one VM, and a request that addresses the wrong resource can succeed.";
// The slots are, in order, the field name, the actual length, the limit, the service model and the
// larger limit of the other shape. For a 257-character image identifier they are imageIdentifier,
// 257, 256, kDate and 2048.
constexpr std::string_view kIdLong =
    "{} is {} characters, over the {} the ZarizovIdentifier and ZarizovImageIdentifier shapes allow (service model "
    "{}). Note the model disagrees with itself here: ZarizovImageArn permits {}, and that is the shape the service "
    "answers with on GetZarizov's imageArn — so if this value came back from a response rather than being chosen "
    "here, it is a service-side inconsistency worth reporting rather than a length to shorten.";

TEST(LaunchChecks, IdentifierAndPortRules) {
  // Both ends of the range are inclusive: 256 characters and 1 character pass, while 257 and 0 are
  // refused below with different texts.
  EXPECT_TRUE(check_identifier_length("imageIdentifier", std::string(256, 'x')).ok());
  EXPECT_TRUE(check_identifier_length("imageIdentifier", "x").ok());
  auto empty = check_identifier_length("zarizovIdentifier", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), fill_template(kIdEmpty, {"zarizovIdentifier", kDate}));
  auto long_id = check_identifier_length("imageIdentifier", std::string(257, 'x'));
  ASSERT_FALSE(long_id.ok());
  EXPECT_EQ(long_id.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(long_id.error().message(), fill_template(kIdLong, {"imageIdentifier", "257", "256", kDate, "2048"}));

  EXPECT_TRUE(check_port_number("hooks.port", 1).ok());
  EXPECT_TRUE(check_port_number("hooks.port", 65535).ok());
  EXPECT_FALSE(check_port_number("hooks.port", 0).ok());
}

// ---- RunRequest::check --------------------------------------------------------------

constexpr std::string_view kTokenRefusal = "client_token must contain 1..=128 printable ASCII characters without whitespace";
// The ceiling fills two slots, the second and the fourth, so a refusal of 28801 is filled with
// 28801, 28800, kDate and 28800.
constexpr std::string_view kDurationRefusal =
    "maximumDurationInSeconds={} is outside the accepted range 1..{} (service model {}) — {} seconds is eight hours, "
    "the hard ceiling on any one VM's life. A longer session needs a second VM, not a larger number.";
constexpr std::string_view kAllIngress =
    "ALL_INGRESS cannot be combined with other ingress connectors; use HTTP_INGRESS and/or SHELL_INGRESS instead. "
    "The platform accepts the combination at launch and rejects it only when a shell token is minted, after the VM "
    "has launched and billed — so it is refused here.";
constexpr std::string_view kShellAlone =
    "SHELL_INGRESS was requested without HTTP_INGRESS. The measured pair that launches and mints a shell token is "
    "[HTTP_INGRESS, SHELL_INGRESS] (docs/PLATFORM.md); the platform accepts an invalid ingress set at launch and the "
    "VM runs and bills before any failure appears — so it is refused here.";
constexpr std::string_view kEgressConflict =
    "INTERNET_EGRESS cannot be combined with customer-managed egress connectors: choose managed internet egress or "
    "VPC routing";
constexpr std::string_view kCount =
    "{} has {} network connectors, over the NetworkConnectorList ceiling of {} (service model {}).";
constexpr std::string_view kNoGroup =
    "per-VM CloudWatch logging needs a logGroup; pass a group name or disable logging";

// Ends at the semicolon, before the part that quotes the offending value, so it has to be compared
// as a prefix unless the caller adds the rest. The region may also be the placeholder "<region>",
// which egress_posture reports when it can't read one from the ARN.
std::string arn_refusal_start(std::string_view region) {
  return "egressNetworkConnectors requires a customer-managed Lambda network connector ARN in " + std::string(region) +
         " (arn:aws:lambda:" + std::string(region) + ":<12-digit-account>:network-connector:<id>[:<version>]);";
}

// One row of the table: an edit applied to a fresh base request, and what check must then answer.
// Some edits capture locals of the test by reference, so the rows must not outlive it.
struct CheckCase {
  std::string label;
  std::function<void(RunRequest&)> edit;
  std::string message;         // exact; empty: accepted
  bool prefix_only = false;    // message is only the start
};

// Besides the single limits, some rows break two rules at once. The text that comes back shows
// which rule is tested first, so reordering the checks inside RunRequest::check fails those rows
// even if the same requests are still refused.
TEST(LaunchChecks, RefusalsInOrder) {
  const std::vector<ManagedConnector> http_shell = {ManagedConnector::HttpIngress, ManagedConnector::ShellIngress};
  // Exactly at the ceiling of 10, c0 to c9. The rows that need eleven add c10 to a copy.
  std::vector<std::string> ten_customers;
  for (int i = 0; i < 10; ++i) ten_customers.push_back(customer("c" + std::to_string(i)));
  const CheckCase cases[] = {
      {"defaults", [](RunRequest&) {}, ""},
      {"token 128", [](RunRequest& r) { r.client_token = std::string(128, '~'); }, ""},
      {"token 129", [](RunRequest& r) { r.client_token = std::string(129, 'a'); }, std::string(kTokenRefusal)},
      {"token empty", [](RunRequest& r) { r.client_token = ""; }, std::string(kTokenRefusal)},
      {"token blank", [](RunRequest& r) { r.client_token = "a b"; }, std::string(kTokenRefusal)},
      {"token DEL", [](RunRequest& r) { r.client_token = "a\x7f"; }, std::string(kTokenRefusal)},
      {"token non-ascii", [](RunRequest& r) { r.client_token = "caf\xC3\xA9"; }, std::string(kTokenRefusal)},
      {"token before identifier",
       [](RunRequest& r) {
         // Both fields are invalid, and the token text is expected, so the token is checked before
         // the identifier.
         r.client_token = "";
         r.image_identifier = "";
       },
       std::string(kTokenRefusal)},
      {"identifier empty", [](RunRequest& r) { r.image_identifier = ""; },
       fill_template(kIdEmpty, {"imageIdentifier", kDate})},
      {"identifier 257", [](RunRequest& r) { r.image_identifier = std::string(257, 'i'); },
       fill_template(kIdLong, {"imageIdentifier", "257", "256", kDate, "2048"})},
      {"duration 28800", [](RunRequest& r) { r.maximum_duration_seconds = 28800; }, ""},
      {"duration 0", [](RunRequest& r) { r.maximum_duration_seconds = 0; },
       fill_template(kDurationRefusal, {"0", "28800", kDate, "28800"})},
      {"duration 28801", [](RunRequest& r) { r.maximum_duration_seconds = 28801; },
       fill_template(kDurationRefusal, {"28801", "28800", kDate, "28800"})},
      {"idle 60", [](RunRequest& r) { r.idle_policy.maxIdleDurationSeconds = 60; }, ""},
      {"idle 59", [](RunRequest& r) { r.idle_policy.maxIdleDurationSeconds = 59; },
       "idlePolicy.maxIdleDurationSeconds=59 is under the minimum of 60 (service model 2025-09-09).", true},
      {"duration before idle",
       [](RunRequest& r) {
         // An idle time of 0 is under its minimum of 60 and a duration of 0 is under its minimum
         // of 1. Only the duration is reported, although the idle time is set first here.
         r.idle_policy.maxIdleDurationSeconds = 0;
         r.maximum_duration_seconds = 0;
       },
       "maximumDurationInSeconds=0", true},
      {"version blank", [](RunRequest& r) { r.image_version = "1 "; }, "imageVersion \"1 \" contains whitespace", true},
      {"role name", [](RunRequest& r) { r.execution_role_arn = "runner"; }, "executionRoleArn \"runner\" is 6", true},
      {"role ok", [](RunRequest& r) { r.execution_role_arn = "arn:aws:iam::123456789012:role/runner"; }, ""},
      {"cloudwatch without group", [](RunRequest& r) { r.logging = LoggingConfig::cloud_watch("", std::nullopt); },
       std::string(kNoGroup)},
      {"cloudwatch bad group", [](RunRequest& r) { r.logging = LoggingConfig::cloud_watch("a:b", std::nullopt); },
       "logging.cloudWatch.logGroup \"a:b\" does not match", true},
      {"cloudwatch bad stream", [](RunRequest& r) { r.logging = LoggingConfig::cloud_watch("g", std::string("s*")); },
       "logging.cloudWatch.logStream \"s*\" contains \"*\"", true},
      {"cloudwatch ok", [](RunRequest& r) { r.logging = LoggingConfig::cloud_watch("g", std::string("s")); }, ""},
      {"all ingress alone", [](RunRequest& r) { r.managed_connectors = {ManagedConnector::AllIngress}; }, ""},
      {"no connectors", [](RunRequest& r) { r.managed_connectors.clear(); }, ""},
      {"all with http",
       [](RunRequest& r) { r.managed_connectors = {ManagedConnector::AllIngress, ManagedConnector::HttpIngress}; },
       std::string(kAllIngress)},
      {"all with shell",
       [](RunRequest& r) { r.managed_connectors = {ManagedConnector::ShellIngress, ManagedConnector::AllIngress}; },
       std::string(kAllIngress)},
      {"shell alone", [](RunRequest& r) { r.managed_connectors = {ManagedConnector::ShellIngress}; },
       std::string(kShellAlone)},
      {"http and shell", [&](RunRequest& r) { r.managed_connectors = http_shell; }, ""},
      {"egress with customer before the ARN is read",
       [](RunRequest& r) {
         // ALL_INGRESS sits beside INTERNET_EGRESS without tripping the ingress rule, which
         // concerns other ingress connectors only. "not an arn" would fail the ARN check too, so
         // getting the conflict text shows that the combination is judged before the ARN is
         // parsed.
         r.managed_connectors = {ManagedConnector::AllIngress, ManagedConnector::InternetEgress};
         r.egress_connectors = {"not an arn"};
       },
       std::string(kEgressConflict)},
      {"customer 11-digit account",
       [](RunRequest& r) { r.egress_connectors = {"arn:aws:lambda:us-east-1:12345678901:network-connector:c"}; },
       arn_refusal_start(kRegion), true},
      {"customer other region", [](RunRequest& r) { r.egress_connectors = {customer("c", "eu-west-1")}; },
       arn_refusal_start(kRegion), true},
      {"customer version 01", [](RunRequest& r) { r.egress_connectors = {customer("c:01")}; },
       arn_refusal_start(kRegion), true},
      {"customer id with dot", [](RunRequest& r) { r.egress_connectors = {customer("c.d")}; },
       arn_refusal_start(kRegion), true},
      {"customer seventh part", [](RunRequest& r) { r.egress_connectors = {customer("c:7:x")}; },
       arn_refusal_start(kRegion), true},
      {"customer ok", [](RunRequest& r) { r.egress_connectors = {customer("vpc-egress_1:7")}; }, ""},
      {"eleven ingress",
       [](RunRequest& r) { r.managed_connectors = std::vector<ManagedConnector>(11, ManagedConnector::AllIngress); },
       fill_template(kCount, {"ingressNetworkConnectors", "11", "10", kDate})},
      {"ten customers", [&](RunRequest& r) { r.egress_connectors = ten_customers; }, ""},
      {"eleven customers",
       [&](RunRequest& r) {
         // The assignment copies the list, so the push below makes eleven in this request only and
         // ten_customers keeps ten for the next row.
         r.egress_connectors = ten_customers;
         r.egress_connectors.push_back(customer("c10"));
       },
       fill_template(kCount, {"egressNetworkConnectors", "11", "10", kDate})},
      {"ingress counted first",
       [&](RunRequest& r) {
         // Both lists hold eleven entries, and the refusal names ingressNetworkConnectors, so
         // ingress is counted before egress.
         r.managed_connectors = std::vector<ManagedConnector>(11, ManagedConnector::AllIngress);
         r.egress_connectors = ten_customers;
         r.egress_connectors.push_back(customer("c10"));
       },
       fill_template(kCount, {"ingressNetworkConnectors", "11", "10", kDate})},
  };
  const Region region = Region::us_east_1();
  for (const auto& c : cases) {
    // Built anew for each row, so one row's edit can't leak into the next.
    RunRequest r = base_request();
    c.edit(r);
    auto checked = r.check(region);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // an ok result.
      EXPECT_TRUE(checked.ok()) << c.label << ": " << checked.error().message();
      continue;
    }
    // An ASSERT leaves the whole test, so a row accepted by mistake stops the table here. That
    // also keeps the lines below from asking an ok result for its error.
    ASSERT_FALSE(checked.ok()) << c.label;
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidArg) << c.label;
    if (c.prefix_only) {
      // With a start position of 0, rfind can match only at the very beginning, so 0 means "starts
      // with" and any other text gives npos.
      EXPECT_EQ(checked.error().message().rfind(c.message, 0), 0u) << c.label << ": " << checked.error().message();
    } else {
      EXPECT_EQ(checked.error().message(), c.message) << c.label;
    }
  }
}

// On success check returns the resolved ARNs, with managed connectors sorted by direction into
// ingress and egress. Within each list the order of the request is kept, and that order ends up in
// the request body.
TEST(LaunchChecks, ConnectorArnsInListOrder) {
  RunRequest r = base_request();
  r.managed_connectors = {ManagedConnector::HttpIngress, ManagedConnector::ShellIngress};
  auto arns = r.check(Region::us_east_1());
  ASSERT_TRUE(arns.ok());
  EXPECT_EQ(arns->ingress, (std::vector<std::string>{managed("HTTP_INGRESS"), managed("SHELL_INGRESS")}));
  EXPECT_TRUE(arns->egress.empty());

  r.managed_connectors = {ManagedConnector::AllIngress};
  // "b" before "a:3" would come back reversed if the list were sorted. The version suffix also has
  // to survive unchanged.
  r.egress_connectors = {customer("b"), customer("a:3")};
  arns = r.check(Region::us_east_1());
  ASSERT_TRUE(arns.ok());
  EXPECT_EQ(arns->egress, (std::vector<std::string>{customer("b"), customer("a:3")}));

  // The customer ARNs must go before INTERNET_EGRESS is added, since check refuses the two
  // together.
  r.egress_connectors.clear();
  // The repeated egress connector yields two equal ARNs, so duplicates are not merged. The ingress
  // entry between them goes to the other list.
  r.managed_connectors = {ManagedConnector::InternetEgress, ManagedConnector::AllIngress,
                          ManagedConnector::InternetEgress};
  // The same request is checked for another region: managed ARNs take their region from the
  // argument, not from anything stored in the request.
  arns = r.check(Region::eu_west_1());
  ASSERT_TRUE(arns.ok());
  const std::string eu_egress =
      "arn:aws:lambda:eu-west-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS";
  EXPECT_EQ(arns->egress, (std::vector<std::string>{eu_egress, eu_egress}));
}

TEST(LaunchChecks, CustomerArnRefusalNamesTheValue) {
  // The one place where the customer ARN refusal is compared whole, including the quoted value and
  // the advice after the semicolon. The other tests compare only its start.
  EXPECT_EQ(customer_connector_refusal("us-east-1", "arn:x").message(),
            arn_refusal_start("us-east-1") +
                " got \"arn:x\". Create the VPC egress connector first, in this region, and pass the ARN it returns.");
  // Each refused row breaks one part of the ARN: version, id, resource word, partition, account or
  // overall length. A version of 0 or an empty one after the colon is refused, while 123 passes.
  // The length limit counts the whole ARN: the prefix takes 56 characters, so 1992 more make 2048
  // and pass, and 1993 are refused.
  const std::pair<std::string, bool> arns[] = {
      {customer("abc-1"), true},
      {customer("A_b-9:123"), true},
      {customer("x:0"), false},
      {customer("x:"), false},
      {customer(""), false},
      {"arn:aws:lambda:us-east-1:123456789012:network-connectorx:c", false},
      {"arn:aws-cn:lambda:us-east-1:123456789012:network-connector:c", false},
      {"arn:aws:lambda:us-east-1:1234567890123:network-connector:c", false},
      {"arn:aws:lambda:us-east-1:12345678901a:network-connector:c", false},
      {"arn:aws:lambda:us-east-1", false},
      {customer(std::string(2048 - customer("").size(), 'x')), true},
      {customer(std::string(2049 - customer("").size(), 'x')), false},
  };
  for (const auto& [arn, ok] : arns) EXPECT_EQ(is_customer_connector_arn(arn, "us-east-1"), ok) << arn;
}

// ---- Logging --------------------------------------------------------------------------

TEST(LaunchLogging, FromOptionsTable) {
  using K = LoggingConfig::Kind;
  constexpr std::string_view kStreamAlone = "log_stream names a stream inside log_group; pass log_group too";
  // Takes precedence over the stream-alone text: a stream without a group, combined with disable,
  // gets this message.
  constexpr std::string_view kDisableMix = "disabling logging cannot be combined with log_group or log_stream";
  // The rows cover all eight combinations of group, stream and disable. A row has either a result
  // or a refusal text, and an empty result is what marks it as refused.
  const struct {
    std::optional<std::string> group;
    std::optional<std::string> stream;
    bool disable;
    std::optional<LoggingConfig> result;
    std::string_view refusal;
  } cases[] = {
      {std::nullopt, std::nullopt, false, LoggingConfig{K::Default, "", std::nullopt}, ""},
      {std::nullopt, std::nullopt, true, LoggingConfig{K::Disabled, "", std::nullopt}, ""},
      {std::nullopt, std::string("s"), false, std::nullopt, kStreamAlone},
      {std::nullopt, std::string("s"), true, std::nullopt, kDisableMix},
      {std::string("g"), std::nullopt, false, LoggingConfig{K::CloudWatch, "g", std::nullopt}, ""},
      {std::string("g"), std::string("s"), false, LoggingConfig{K::CloudWatch, "g", std::string("s")}, ""},
      {std::string("g"), std::nullopt, true, std::nullopt, kDisableMix},
      {std::string("g"), std::string("s"), true, std::nullopt, kDisableMix},
  };
  for (const auto& c : cases) {
    auto got = LoggingConfig::from_options(c.group, c.stream, c.disable);
    if (c.result) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(got.error().message(), c.refusal);
    }
  }
  // Without a group the name is built from the image name under a fixed prefix. A given group is
  // returned as it stands, and the image name then plays no part.
  EXPECT_EQ(log_group_name(std::nullopt, "img"), "/aws/lambda-dazoduve/img");
  EXPECT_EQ(log_group_name(std::string("/mine"), "img"), "/mine");
}

// ---- Run-hook payload -------------------------------------------------------------------

TEST(RunHookPayload, CeilingIsInclusive) {
  // Only the size is a slot. The limit of 4096 is fixed text, so a change to it has to be made in
  // this string as well as in the sizes used below.
  constexpr std::string_view kCeiling =
      "runHookPayload is {} bytes, over the ceiling of 4096 (service model 2025-09-09, measured inclusive 2026-08-07: "
      "4096 passes and 4097 fails). This is the only per-VM secret channel the platform offers — one bearer token "
      "fits, a cloud credential set does not. Note that docs/STRATEGY.md, docs/TRUST.md, and the service model's own "
      "documentation string for this member all claim 16 KB, which is wrong by 4x in the dangerous direction; the "
      "shape RunZarizovRequestRunHookPayloadString is the authority and it states max 4096.";
  // Follows the ceiling text only when there is an env; the first refusal below, with an empty
  // env, ends without it. Its slots are the env bytes, the number of variables and the bytes left
  // over.
  constexpr std::string_view kEnvShare =
      " The launch env contributed {} of those bytes across {} variable(s); the payload's other {} are the token and "
      "the JSON framing. A launch env is for small values a workload needs at startup — move credential-scale "
      "material to PUT /v1/fs/file after bootstrap, or to a role the workload assumes.";

  EXPECT_TRUE(check_run_hook_payload(std::string(4096, 'p'), {}).ok());
  // One byte over the limit. The content isn't JSON and the refusal is still about size, so the
  // length is what gets judged here.
  auto over = check_run_hook_payload(std::string(4097, 'p'), {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(over.error().message(), fill_template(kCeiling, {"4097"}));

  // A real payload: the env member is measured as written, with its comma.
  const json::TextMap env = {{"A", std::string(4060, 'x')}, {"B", "y"}};
  // Written out by hand as an independent count: 13 bytes up to the first value, 4060 of value and
  // 10 to the closing brace, 4083 in all. The leading comma belongs to the env's share, because it
  // would not be there without the env.
  const std::string env_member = R"(,"env":{"A":")" + std::string(4060, 'x') + R"(","B":"y"})";
  // The token part takes 20 bytes, the env member 4083 and the last brace 1, so the payload is
  // 4104 bytes: 8 over the ceiling, with 21 bytes not owed to the env.
  const std::string payload = R"({"agent_token":"tok")" + env_member + "}";
  // The share is worked out from the map alone, without seeing the payload. It therefore has to
  // follow the JSON writer byte for byte, or the refusal would split the total wrongly.
  const auto share = measure_run_hook_payload(env);
  EXPECT_EQ(share.bytes, env_member.size());
  EXPECT_EQ(share.variables, 2u);
  // Guards the fixture: if the framing were shortened until the payload fitted, this fails before
  // the refusal is looked for.
  ASSERT_GT(payload.size(), 4096u);
  auto refused = check_run_hook_payload(payload, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            fill_template(kCeiling, {std::to_string(payload.size())}) +
                fill_template(kEnvShare, {std::to_string(env_member.size()), "2",
                                          std::to_string(payload.size() - env_member.size())}));
  // An empty env costs nothing, not even the bytes of an empty object, which fits a payload that
  // leaves the member out.
  EXPECT_EQ(measure_run_hook_payload({}).bytes, 0u);
}

// ---- Client tokens ------------------------------------------------------------------------

TEST(ClientToken, NameTailAndDigits) {
  // The leading 0x00 and 0x01 must come out as "0001", which catches hex formatting that drops
  // leading zeros. The letters are expected in lower case.
  const std::array<std::uint8_t, 8> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x99, 0xff};
  // Six bytes too long for the 64 the token keeps. The expected token holds only the t's, so the
  // front of the name is what gets cut.
  const std::string seventy = std::string(6, 'h') + std::string(64, 't');
  // The 64-byte tail of this name would start inside its three-byte character.
  const std::string multibyte = "ab\xE2\x82\xAC" + std::string(62, 'z');
  // The multibyte name is 67 bytes, so its last 64 would start at offset 3, the second byte of the
  // character at offsets 2 to 4. The cut moves forward to offset 5 and keeps 62 z's, rather than
  // splitting the character or going over 64.
  const struct {
    ClientTokenKind kind;
    std::string name;
    std::string token;
  } cases[] = {
      {ClientTokenKind::Run, "my-image", "run-my-image-0001abcdef1099ff"},
      {ClientTokenKind::Create, "img", "create-img-0001abcdef1099ff"},
      {ClientTokenKind::Run, std::string(64, 'n'), "run-" + std::string(64, 'n') + "-0001abcdef1099ff"},
      {ClientTokenKind::Run, seventy, "run-" + std::string(64, 't') + "-0001abcdef1099ff"},
      {ClientTokenKind::Run, multibyte, "run-" + std::string(62, 'z') + "-0001abcdef1099ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_client_token(c.kind, c.name, bytes), c.token) << c.name;

  // Hands out the bytes 01 to 08, as the expected token shows, which makes the generated digits
  // predictable.
  testing::FixedEntropy entropy;
  auto token = client_token(ClientTokenKind::Run, "x", entropy);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "run-x-0102030405060708");
  entropy.fail = true;
  // A failed read of randomness is passed on as an error; there is no fallback to a token with
  // weaker digits.
  EXPECT_FALSE(client_token(ClientTokenKind::Run, "x", entropy).ok());

  // The longest generated launch token passes the client-token check.
  RunRequest r = base_request();
  r.client_token = format_client_token(ClientTokenKind::Run, std::string(100, 'n'), bytes);
  // 4 for "run-", 64 kept from the 100-byte name, 1 for the dash and 16 digits make 85, well
  // inside the 128 that check allows.
  EXPECT_EQ(r.client_token->size(), 85u);
  EXPECT_TRUE(r.check(Region::us_east_1()).ok());
}

// ---- The RunZarizov body ------------------------------------------------------------------

TEST(RunZarizovBody, ExactBytesForOptionCombinations) {
  const std::string img = "arn:aws:lambda:us-east-1:123456789012:zarizov-image:img";
  // Leaves the object open. This piece and the two below carry no outer commas, so each row
  // supplies the commas between them and the closing brace.
  const std::string head = R"({"imageIdentifier":")" + img + "\"";
  const std::string idle =
      R"("idlePolicy":{"maxIdleDurationSeconds":600,"suspendedDurationSeconds":600,"autoResumeEnabled":false})";
  // The payload is a JSON document sent as a string, so its own quotes appear escaped in the body.
  const std::string tail_payload = R"("maximumDurationInSeconds":3600,"runHookPayload":"{\"agent_token\":\"t\"}")";
  // Comparing whole strings pins the member order as well as the values. Unset optional members
  // such as imageVersion, executionRoleArn and logging are left out rather than sent as null.
  const struct {
    std::string label;
    std::function<void(RunRequest&)> edit;
    std::string body;
  } cases[] = {
      {"defaults", [](RunRequest&) {},
       head + R"(,"ingressNetworkConnectors":[")" + managed("ALL_INGRESS") + R"("],)" + idle + "," + tail_payload +
           R"(,"clientToken":"tok"})"},
      {"no connectors, disabled logging",
       [](RunRequest& r) {
         // Having no ingress is written as an empty array, not as a missing member. Egress is
         // treated differently: with no egress connectors, its member is absent.
         r.managed_connectors.clear();
         r.logging = LoggingConfig::disabled();
       },
       head + R"(,"ingressNetworkConnectors":[],)" + idle + "," + tail_payload +
           R"(,"logging":{"disabled":{}},"clientToken":"tok"})"},
      {"everything",
       [](RunRequest& r) {
         r.image_version = "3";
         r.execution_role_arn = "arn:aws:iam::123456789012:role/run";
         r.managed_connectors = {ManagedConnector::HttpIngress, ManagedConnector::ShellIngress,
                                 ManagedConnector::InternetEgress};
         // In order: the idle limit, the suspended time and auto resume. A suspended time of 0 is
         // still written to the body.
         r.idle_policy = {900, 0, true};
         r.maximum_duration_seconds = 28800;
         r.run_hook_payload = "{}";
         r.logging = LoggingConfig::cloud_watch("/g", std::string("s/1"));
       },
       head + R"(,"imageVersion":"3","executionRoleArn":"arn:aws:iam::123456789012:role/run",)"
              R"("ingressNetworkConnectors":[")" +
           managed("HTTP_INGRESS") + R"(",")" + managed("SHELL_INGRESS") + R"("],"egressNetworkConnectors":[")" +
           managed("INTERNET_EGRESS") +
           R"("],"idlePolicy":{"maxIdleDurationSeconds":900,"suspendedDurationSeconds":0,"autoResumeEnabled":true},)"
           R"("maximumDurationInSeconds":28800,"runHookPayload":"{}",)"
           R"("logging":{"cloudWatch":{"logGroup":"/g","logStream":"s/1"}},"clientToken":"tok"})"},
      {"customer egress, group without stream",
       [](RunRequest& r) {
         r.egress_connectors = {customer("vpc:2")};
         // Without a stream the cloudWatch object holds logGroup alone, with no empty logStream
         // member.
         r.logging = LoggingConfig::cloud_watch("g", std::nullopt);
       },
       head + R"(,"ingressNetworkConnectors":[")" + managed("ALL_INGRESS") + R"("],"egressNetworkConnectors":[")" +
           customer("vpc:2") + R"("],)" + idle + "," + tail_payload +
           R"(,"logging":{"cloudWatch":{"logGroup":"g"}},"clientToken":"tok"})"},
  };
  for (const auto& c : cases) {
    RunRequest r = base_request();
    c.edit(r);
    // The body builder takes its connector ARNs from the result of check, so check has to succeed
    // first. The assertion also protects the dereference below.
    auto arns = r.check(Region::us_east_1());
    ASSERT_TRUE(arns.ok()) << c.label << ": " << arns.error().message();
    // The token is a separate argument: r.client_token is unset in these rows, and the body still
    // carries "tok".
    EXPECT_EQ(run_zarizov_body(r, *arns, "tok"), c.body) << c.label;
  }
}

// ---- Sending ------------------------------------------------------------------------------

constexpr std::string_view kLaunched =
    R"({"zarizovId":"vm-9","state":"PENDING","endpoint":"e","imageArn":"arn:img","imageVersion":"1"})";

TEST(RunZarizov, SendsTheBodyAndDecodesTheVm) {
  // Shows where the token comes from: the request's own token wins over the scope, the scope names
  // a generated one, and the image identifier stands in when neither is given. That identifier is
  // 55 bytes, under the 64-byte cut, so it appears whole.
  const struct {
    std::optional<std::string> client_token;
    std::optional<std::string> scope;
    std::string sent_token;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "run-arn:aws:lambda:us-east-1:123456789012:zarizov-image:img-0102030405060708"},
      {std::nullopt, std::string("nightly"), "run-nightly-0102030405060708"},
      {std::string("mine-1"), std::string("nightly"), "mine-1"},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    // The reply has to be queued before the launch runs, because the call below waits for the
    // operation to finish.
    f.transport->reply(200, std::string(kLaunched));
    RunRequest r = base_request();
    r.client_token = c.client_token;
    auto vm = core::block_on(run_zarizov(f.client, r, c.scope)).take();
    ASSERT_TRUE(vm.ok()) << vm.error().message();
    EXPECT_EQ(vm->id, "vm-9");
    EXPECT_EQ(vm->state, "PENDING");
    // Exactly one request means the launch wasn't sent twice, and the assertion makes the index
    // below valid.
    ASSERT_EQ(f.transport->requests.size(), 1u);
    const auto& sent = f.transport->requests[0];
    EXPECT_EQ(sent.path, "/2025-09-09/dazoduve");
    EXPECT_EQ(sent.operation, "RunZarizov");
    EXPECT_EQ(sent.method, Method::Post);
    // Rebuilds the expected body from the same request, so this test is about what reaches the
    // transport; the exact bytes are pinned in ExactBytesForOptionCombinations. It matches only
    // while the fixture's client is in us-east-1.
    auto arns = r.check(Region::us_east_1());
    EXPECT_EQ(sent.body, run_zarizov_body(r, *arns, c.sent_token));
  }
}

TEST(RunZarizov, RefusalsAndFailures) {
  {  // A local refusal sends nothing.
    ControlFixture f;
    RunRequest r = base_request();
    r.maximum_duration_seconds = 0;
    auto vm = core::block_on(run_zarizov(f.client, r)).take();
    ASSERT_FALSE(vm.ok());
    EXPECT_EQ(vm.error().kind(), ErrorKind::InvalidArg);
    EXPECT_TRUE(f.transport->requests.empty());
  }
  {  // The region checked is the client's.
    ControlFixture f;
    // The connector added below is in us-east-1 and would pass there. The refusal must name
    // eu-west-1, which proves that run_zarizov checks against its client's region.
    f.client.region = Region::eu_west_1();
    RunRequest r = base_request();
    r.egress_connectors = {customer("c")};
    auto vm = core::block_on(run_zarizov(f.client, r)).take();
    ASSERT_FALSE(vm.ok());
    EXPECT_EQ(vm.error().message().rfind(arn_refusal_start("eu-west-1"), 0), 0u);
    EXPECT_TRUE(f.transport->requests.empty());
  }
  {  // No randomness, no launch.
    ControlFixture f;
    // This matters only because the base request has no token of its own, so one must be generated
    // before anything can be sent.
    f.entropy->fail = true;
    auto vm = core::block_on(run_zarizov(f.client, base_request())).take();
    ASSERT_FALSE(vm.ok());
    EXPECT_TRUE(f.transport->requests.empty());
  }
  {  // A reply that is not a VM record.
    ControlFixture f;
    // A 200 status whose body lacks the state field. It comes back as a Platform error rather than
    // InvalidArg, since the request itself was fine.
    f.transport->reply(200, R"({"zarizovId":"vm-9"})");
    auto vm = core::block_on(run_zarizov(f.client, base_request())).take();
    ASSERT_FALSE(vm.ok());
    EXPECT_EQ(vm.error().kind(), ErrorKind::Platform);
    // Compares up to the name of the missing field only, so the rest of the decoder's wording may
    // change.
    EXPECT_EQ(vm.error().message().rfind("could not read the RunZarizov response (missing field `state`", 0), 0u)
        << vm.error().message();
  }
}

// ---- Egress posture -----------------------------------------------------------------------

TEST(EgressPosture, LabelsAndRefusals) {
  constexpr std::string_view kOpposite =
      "egress and deny_egress ask for opposite things: egress puts the INTERNET_EGRESS connector on the launch, and "
      "deny_egress sets the guest's proxy variables to a black hole so a well-behaved client refuses to leave the VM. "
      "Pick one. Neither seals the VM — omitting the connector is measured not to (docs/PLATFORM.md), and the deny is "
      "advisory.";
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(customer("c" + std::to_string(i)));
  // With no region given, each ARN is judged against the region in its own fourth field, so an
  // eu-west-1 connector passes here but is refused when us-east-1 is given. A field that is
  // absent, empty or holds capitals can't serve, and the refusal then says "<region>".
  const std::optional<Region> none;
  const std::optional<Region> east = Region::us_east_1();
  // The rows also fix the precedence: with both flags and a connector, the opposite-flags text
  // comes before the egress conflict. Customer connectors on their own leave the posture
  // "unsealed"; only the egress flag makes it "open".
  const struct {
    std::string label;
    bool egress;
    std::vector<std::string> connectors;
    bool deny;
    std::optional<Region> region;
    std::string result;  // a label, or the start of the refusal
  } cases[] = {
      {"nothing", false, {}, false, none, "unsealed"},
      {"egress", true, {}, false, none, "open"},
      {"deny", false, {}, true, none, "best-effort"},
      {"both flags", true, {customer("c")}, true, none, std::string(kOpposite)},
      {"egress with connector", true, {customer("c")}, false, east, std::string(kEgressConflict)},
      {"connectors alone", false, {customer("a"), customer("b:1")}, false, east, "unsealed"},
      {"connectors with deny", false, {customer("a")}, true, east, "best-effort"},
      {"wrong region for the given one", false, {customer("a", "eu-west-1")}, false, east,
       arn_refusal_start("us-east-1")},
      {"own region field", false, {customer("a", "eu-west-1")}, false, none, "unsealed"},
      {"too short for a region", false, {"arn:aws:lambda"}, false, none, arn_refusal_start("<region>")},
      {"empty region field", false, {"arn:aws:lambda::123456789012:network-connector:c"}, false, none,
       arn_refusal_start("<region>")},
      {"region field with capitals", false, {customer("c", "US-east-1")}, false, none, arn_refusal_start("<region>")},
      {"bad ARN in its own region", false, {customer("c.d", "ap-northeast-1")}, false, none,
       arn_refusal_start("ap-northeast-1")},
      {"eleven", false, eleven, false, east, fill_template(kCount, {"egressNetworkConnectors", "11", "10", kDate})},
  };
  for (const auto& c : cases) {
    auto posture = egress_posture(c.egress, c.connectors, c.deny, c.region);
    // The expected string picks the branch: if it parses as a posture label the call must succeed,
    // otherwise it is taken as the start of a refusal. A misspelt label therefore doesn't pass
    // unnoticed, but fails at the assertion that a refusal came back.
    if (parse_egress_posture(c.result)) {
      ASSERT_TRUE(posture.ok()) << c.label << ": " << posture.error().message();
      EXPECT_EQ(egress_posture_label(*posture), c.result) << c.label;
      continue;
    }
    ASSERT_FALSE(posture.ok()) << c.label;
    EXPECT_EQ(posture.error().kind(), ErrorKind::InvalidArg) << c.label;
    EXPECT_EQ(posture.error().message().rfind(c.result, 0), 0u) << c.label << ": " << posture.error().message();
  }
  // No row above expects this posture from egress_posture, so its label is checked directly.
  EXPECT_EQ(egress_posture_label(EgressPosture::Sealed), "sealed");
  // Labels are matched with their exact case: "open" is one, "Open" gives no posture.
  EXPECT_EQ(parse_egress_posture("Open"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::control
