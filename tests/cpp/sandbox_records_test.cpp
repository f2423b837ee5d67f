// Terminate options and report, the hand-off record, the launch a `run`
// builds, and the name record's file form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "domain/json/reader.hpp"
#include "domain/names/name_record.hpp"
#include "domain/sandbox/launch.hpp"
#include "domain/sandbox/records.hpp"

namespace quorvel::sandbox {
namespace {

using control::ManagedConnector;

// ---- Terminate options and report ---------------------------------------------------

TEST(SandboxRecords, TerminateOptionsFromArguments) {
  struct Case {
    std::optional<std::uint32_t> attempts;
    std::optional<double> backoff;
    WaitForTerminated wait;
    std::uint32_t want_attempts;
    Duration want_backoff;
    std::optional<Duration> want_wait;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {false}, 20, Duration::from_secs(15), std::nullopt},
      {std::nullopt, std::nullopt, {true}, 20, Duration::from_secs(15), Duration::from_secs(300)},
      {3, 0.5, {2.5}, 3, Duration::from_millis(500), Duration::from_millis(2500)},
      {0, 0.0, {0.0}, 0, Duration{}, Duration{}},
  };
  for (const auto& c : cases) {
    auto o = TerminateOptions::from_args(true, false, c.attempts, c.backoff, c.wait);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_TRUE(o->delete_image);
    EXPECT_FALSE(o->delete_log_group);
    EXPECT_EQ(o->delete_attempts, c.want_attempts);
    EXPECT_EQ(o->delete_backoff, c.want_backoff);
    EXPECT_EQ(o->wait_for_terminated, c.want_wait);
  }
}

TEST(SandboxRecords, TerminateOptionsRefuseBadSeconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> backoff;
    WaitForTerminated wait;
    const char* message;
  };
  const Case cases[] = {
      {-1.0, {false}, "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {std::nullopt, {-2.5}, "-2.5 seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {std::nullopt, {nan}, "NaN seconds is not a duration: it must be finite, non-negative and below 2^64"},
  };
  for (const auto& c : cases) {
    auto o = TerminateOptions::from_args(false, false, std::nullopt, c.backoff, c.wait);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(o.error().message(), c.message);
  }
}

TEST(SandboxRecords, TeardownReportReprAndLeak) {
  TeardownReport clean;
  clean.terminate_accepted = true;
  EXPECT_FALSE(clean.leaked());
  EXPECT_EQ(clean.repr(), "TeardownReport(terminate_accepted=true, leaked=false, undeleted=[])");

  TeardownReport leaky;
  leaky.undeleted = {"zv-1", "/aws/lambda-dazoduve/a\"b"};
  EXPECT_TRUE(leaky.leaked());
  EXPECT_EQ(leaky.repr(),
            "TeardownReport(terminate_accepted=false, leaked=true, undeleted=[\"zv-1\", "
            "\"/aws/lambda-dazoduve/a\\\"b\"])");
}

TEST(SandboxRecords, DetachedReprHidesTheToken) {
  Detached d{"zv-1", "127.0.0.1:4443", "s3cr3t-token", Region::eu_west_1(), 9000};
  EXPECT_EQ(d.repr(),
            "Detached(zarizov_id=\"zv-1\", endpoint=\"127.0.0.1:4443\", region=\"eu-west-1\", port=9000, "
            "agent_token=<redacted>)");
  EXPECT_EQ(d.repr().find("s3cr3t"), std::string::npos);
  // Nor a password written into the endpoint.
  Detached with_password{"zv-1", "https://me:s3cr3t-pw@vm.example", "t", Region::eu_west_1(), 9000};
  EXPECT_EQ(with_password.repr(),
            "Detached(zarizov_id=\"zv-1\", endpoint=\"https://<redacted>@vm.example\", region=\"eu-west-1\", "
            "port=9000, agent_token=<redacted>)");
}

// ---- The launch -------------------------------------------------------------------------

std::string token64() { return std::string(64, 'a'); }

TEST(SandboxLaunch, ManagedConnectorsFollowTheOptions) {
  struct Case {
    bool egress;
    bool shell;
    std::vector<ManagedConnector> want;
  };
  const Case cases[] = {
      {false, false, {ManagedConnector::AllIngress}},
      {true, false, {ManagedConnector::AllIngress, ManagedConnector::InternetEgress}},
      {false, true, {ManagedConnector::HttpIngress, ManagedConnector::ShellIngress}},
      {true, true, {ManagedConnector::InternetEgress, ManagedConnector::HttpIngress, ManagedConnector::ShellIngress}},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.egress = c.egress;
    o.shell = c.shell;
    auto plan = plan_launch(o, Region::us_east_1(), "arn:aws:lambda:us-east-1:123456789012:zarizov-image:x",
                            token64(), std::nullopt);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->request.managed_connectors, c.want);
  }
}

TEST(SandboxLaunch, RequestCarriesTheOptions) {
  RunOptions o;
  o.image_version = "3";
  o.max_idle_sec = 120;
  o.suspended_sec = 900;
  o.auto_resume = true;
  o.max_duration_sec = 7200;
  o.client_token = "mine";
  auto plan = plan_launch(o, Region::us_east_1(), "img", token64(), std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const auto& r = plan->request;
  EXPECT_EQ(r.image_identifier, "img");
  EXPECT_EQ(r.image_version, "3");
  EXPECT_EQ(r.idle_policy.maxIdleDurationSeconds, 120u);
  EXPECT_EQ(r.idle_policy.suspendedDurationSeconds, 900u);
  EXPECT_TRUE(r.idle_policy.autoResumeEnabled);
  EXPECT_EQ(r.maximum_duration_seconds, 7200u);
  EXPECT_EQ(r.client_token, "mine");
  EXPECT_EQ(r.run_hook_payload, "{\"agent_token\":\"" + token64() + "\"}");
}

TEST(SandboxLaunch, DenyEgressKeepsTheCallersValues) {
  RunOptions o;
  o.deny_egress = true;
  o.launch_env = {{"HTTP_PROXY", "http://proxy.internal:3128"}, {"A", "1"}};
  auto plan = plan_launch(o, Region::us_east_1(), "img", token64(), std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const json::TextMap want = {
      {"A", "1"},
      {"ALL_PROXY", "http://127.0.0.1:1"},
      {"HTTPS_PROXY", "http://127.0.0.1:1"},
      {"HTTP_PROXY", "http://proxy.internal:3128"},
      {"all_proxy", "http://127.0.0.1:1"},
      {"http_proxy", "http://127.0.0.1:1"},
      {"https_proxy", "http://127.0.0.1:1"},
  };
  EXPECT_EQ(plan->launch_env, want);
  EXPECT_NE(plan->request.run_hook_payload.find("\"env\":{\"A\":\"1\",\"ALL_PROXY\""), std::string::npos);
}

TEST(SandboxLaunch, PayloadWithIdentity) {
  EXPECT_EQ(run_hook_payload("t", {{"K", "v"}}, PayloadIdentity{"U0VFRA==", "S0VZ"}),
            "{\"agent_token\":\"t\",\"env\":{\"K\":\"v\"},\"identity_seed\":\"U0VFRA==\","
            "\"identity_host_public_key\":\"S0VZ\"}");
}

TEST(SandboxLaunch, PayloadCeilingCountsTheEnvironment) {
  // {"agent_token":"<64>","env":{"V":"<n>"}} is 90 + n bytes.
  const std::size_t framing = run_hook_payload(token64(), {{"V", ""}}, std::nullopt).size();
  for (std::size_t total : {std::size_t{4096}, std::size_t{4097}}) {
    RunOptions o;
    o.launch_env = {{"V", std::string(total - framing, 'x')}};
    auto plan = plan_launch(o, Region::us_east_1(), "img", token64(), std::nullopt);
    if (total == 4096) {
      ASSERT_TRUE(plan.ok()) << plan.error().message();
      EXPECT_EQ(plan->request.run_hook_payload.size(), 4096u);
      continue;
    }
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().kind(), ErrorKind::InvalidArg);
    EXPECT_TRUE(plan.error().message().starts_with("runHookPayload is 4097 bytes"));
    EXPECT_NE(plan.error().message().find("across 1 variable(s)"), std::string::npos);
  }
}

TEST(SandboxLaunch, RequestChecksRunBeforeAnythingIsSent) {
  RunOptions o;
  o.egress = true;
  o.egress_network_connectors = {"arn:aws:lambda:us-east-1:123456789012:network-connector:abc"};
  auto plan = plan_launch(o, Region::us_east_1(), "img", token64(), std::nullopt);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().kind(), ErrorKind::InvalidArg);
}

TEST(SandboxLaunch, ClientTokenRule) {
  struct Case {
    bool client_token;
    bool agent_token;
    bool identity;
    bool refused;
  };
  const Case cases[] = {
      {false, false, false, false}, {false, false, true, false}, {true, true, false, false},
      {true, false, false, true},   {true, true, true, true},
  };
  for (const auto& c : cases) {
    RunOptions o;
    if (c.client_token) o.client_token = "ct";
    if (c.agent_token) o.agent_token = "at";
    o.identity = c.identity;
    EXPECT_EQ(client_token_rule(o).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace quorvel::sandbox

namespace quorvel::names {
namespace {

NameRecord minimal() {
  NameRecord r;
  r.name = "web";
  r.zarizov_id = "zv-1";
  r.endpoint = "127.0.0.1:4443";
  r.agent_token = "tok";
  r.region = "us-east-1";
  r.at = 1700000000;
  return r;
}

TEST(SandboxNameRecord, FileTextOfAMinimalRecord) {
  EXPECT_EQ(record_file_text(minimal()),
            "{\n  \"name\": \"web\",\n  \"zarizovId\": \"zv-1\",\n  \"endpoint\": \"127.0.0.1:4443\",\n"
            "  \"agentToken\": \"tok\",\n  \"region\": \"us-east-1\",\n  \"at\": 1700000000\n}");
}

TEST(SandboxNameRecord, FileTextWithEveryMemberRoundTrips) {
  NameRecord r = minimal();
  r.identity_host_seed = "c2VlZA==";
  r.identity_vm_public_key = "a2V5";
  r.egress_posture = "best-effort";
  r.agent_token = "t\"\n";
  const std::string text = record_file_text(r);
  EXPECT_TRUE(text.ends_with(",\n  \"identityHostSeed\": \"c2VlZA==\",\n  \"identityVmPublicKey\": \"a2V5\",\n"
                             "  \"egressPosture\": \"best-effort\"\n}"));
  EXPECT_NE(text.find("\"agentToken\": \"t\\\"\\n\""), std::string::npos);
  auto back = parse_record_file(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(SandboxNameRecord, ReadsWhatTheToolMayWrite) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"at":5,"region":"r","agentToken":"t","endpoint":"e","zarizovId":"z","name":"n","extra":[1]})", true},
      {R"({"name":"n","zarizovId":"z","endpoint":"e","agentToken":"t","region":"r","at":5,"identityHostSeed":null})",
       true},
      {R"(["n","z","e","t","r",5])", true},
      {R"(["n","z","e","t","r",5,"s","k"])", true},
      {R"(["n","z","e","t","r",5,"s","k","open"])", true},
      {R"({"name":"n","zarizovId":"z","endpoint":"e","agentToken":"t","region":"r","at":18446744073709551615})", true},
      {R"({"name":"n","zarizovId":"z","endpoint":"e","agentToken":"t","region":"r","at":1.5})", false},
      {R"({"name":"n","zarizovId":"z","endpoint":"e","agentToken":"t","region":"r","at":-1})", false},
      {R"({"name":"n","zarizovId":"z","endpoint":"e","agentToken":"t","region":"r","at":"5"})", false},
      {R"({"name":"n","zarizovId":"z","endpoint":"e","agentToken":"t","at":5})", false},
      {R"(["n","z","e","t","r"])", false},
      {"", false},
      {"{\"name\":\"n\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record_file(c.text).ok(), c.ok) << c.text;

  auto short_form = parse_record_file(R"(["n","z","e","t","r",5,"s","k"])");
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(short_form->identity_vm_public_key, "k");
  EXPECT_FALSE(short_form->egress_posture.has_value());
}

}  // namespace
}  // namespace quorvel::names
