// Endpoint resolution: the overrides of the AWS configuration in their order,
// AWS's regional endpoints, the host-name check of regions and bucket names,
// and the S3 bucket URL styles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/ports/aws_config.hpp"
#include "domain/host_name.hpp"
#include "edges/aws/credential_chain.hpp"
#include "edges/aws/endpoints.hpp"

namespace quorvel::aws {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The map is moved into the closure, so the returned function owns its data and stays usable after
// the caller's map is gone. A name absent from the map yields nullopt, without falling back to the
// real process environment, while a name stored with an empty or blank value is returned as set.
// The key is copied into a std::string because this map's default ordering cannot search by
// string_view.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A scratch HOME with optional ~/.aws/config text.
class ScratchHome {
 public:
  // The process id keeps parallel test processes apart and the counter separates instances within
  // one process. The .aws directory is created in either case, but an empty config writes no file,
  // which gives tests the situation of a home without one. The temporary stream is destroyed at
  // the end of its statement, so the text is flushed and closed before a loader can open it.
  explicit ScratchHome(const std::string& config = "") {
    dir_ = fs::temp_directory_path() / ("quorvel-endpoints-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_ / ".aws");
    if (!config.empty()) std::ofstream(dir_ / ".aws" / "config") << config;
  }
  // The error_code overload reports a failed removal through ec instead of throwing, since an
  // exception leaving a destructor would terminate the test program. A failure is ignored and at
  // worst leaves a directory behind.
  ~ScratchHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return dir_.string(); }

 private:
  // Shared by all instances and raised once per construction, so two homes alive at the same time
  // still get different directories. It is a plain int, so homes have to be created from one
  // thread at a time.
  static inline int counter_ = 0;
  fs::path dir_;
};

// Builds an endpoint resolver from a made-up environment and an optional config text. The scratch
// home is deleted when this function returns, before the caller resolves anything, so expectations
// about file contents hold only because load_aws_config has read the file by then.
std::shared_ptr<const EndpointResolver> resolver(Env env, const std::string& config = "") {
  ScratchHome home(config);
  // Replaces any HOME in the caller's map, so the developer's own AWS configuration cannot
  // influence the results. Only the by-value copy changes; the tables of cases keep their maps
  // intact.
  env["HOME"] = home.path();
  auto loaded = load_aws_config(Region::us_east_1(), nullptr, lookup(env));
  // EXPECT is used because ASSERT expands to a bare return, which does not compile in a function
  // that returns a value. The expectation covers malformed config text and unusable endpoint
  // values too: loading succeeds, and the error appears at resolution.
  EXPECT_TRUE(loaded.ok());
  return loaded->endpoints;
}

TEST(AwsEndpoint, HostLabelCheck) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The longest label DNS permits is 63 characters, so this string and the 64-character one below
  // sit on either side of the limit. The table holds string_views into these locals, which
  // therefore have to outlive it.
  const std::string long_label(63, 'a');
  const std::string too_long_label(64, 'a');
  std::string too_long_name;
  // Four rounds of 63 letters and a dot make 256 characters, and dropping the last dot leaves 255.
  // Each label is valid by itself, so the total length is what gets the name refused. With the dot
  // kept, the row would resemble "a." and could fail for its empty last label instead.
  for (int i = 0; i < 4; ++i) too_long_name += long_label + ".";
  too_long_name.pop_back();  // 255 characters
  const Case cases[] = {
      {"us-east-1", true},       {"eu-west-1", true},      {"cn-north-1", true},   {"a", true},
      {"a.b.c", true},           {"my-bucket.v2", true},   {long_label, true},     {"UPPER-ok", true},
      {"", false},               {"us east 1", false},     {"us_east_1", false},   {"-us-east-1", false},
      {"us-east-1-", false},     {"a..b", false},          {".a", false},          {"a.", false},
      {"a/b", false},            {"evil.com/x?", false},   {"a:80", false},        {"é", false},
      {too_long_label, false},   {too_long_name, false},   {"a\nb", false},        {"host@x", false},
  };
  for (const auto& c : cases) {
    // The predicate and the error-returning check run on the same text and have to agree, so a
    // rule changed in one of them alone fails here.
    EXPECT_EQ(is_dns_label_sequence(c.text), c.ok) << c.text;
    auto r = check_host_labels("region", c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
      // The first argument of check_host_labels becomes part of the message, ahead of the quoted
      // text. The bucket tests look for "the bucket name" in the same position.
      EXPECT_TRUE(r.error().message().starts_with("the region \"")) << r.error().message();
      EXPECT_NE(r.error().message().find("cannot become part of a host name"), std::string::npos);
    }
  }
}

TEST(AwsEndpoint, RegionalEndpoints) {
  struct Case {
    std::string_view service;
    Region region;
    std::string_view url;
  };
  // The rows cover more than a plain region substitution: the SSO host starts with "portal.sso",
  // service ids match regardless of case, and the domain suffix follows the region's partition.
  // For example, cn-north-1 ends in amazonaws.com.cn and us-iso-east-1 in c2s.ic.gov, while
  // us-gov-west-1 keeps amazonaws.com.
  const Case cases[] = {
      {service_id::kLambda, Region::us_east_1(), "https://lambda.us-east-1.amazonaws.com"},
      {service_id::kLambda, Region::ap_northeast_1(), "https://lambda.ap-northeast-1.amazonaws.com"},
      {service_id::kS3, Region::eu_west_1(), "https://s3.eu-west-1.amazonaws.com"},
      {service_id::kSts, Region::us_west_2(), "https://sts.us-west-2.amazonaws.com"},
      {service_id::kSso, Region::us_east_2(), "https://portal.sso.us-east-2.amazonaws.com"},
      {service_id::kBedrock, Region::us_east_1(), "https://bedrock.us-east-1.amazonaws.com"},
      {service_id::kBedrockRuntime, Region::us_east_1(), "https://bedrock-runtime.us-east-1.amazonaws.com"},
      {"bedrock-runtime", Region::us_east_1(), "https://bedrock-runtime.us-east-1.amazonaws.com"},
      {"LAMBDA", Region::us_east_1(), "https://lambda.us-east-1.amazonaws.com"},
      {service_id::kLambda, Region::unlisted("eu-north-1"), "https://lambda.eu-north-1.amazonaws.com"},
      {service_id::kSts, Region::unlisted("cn-north-1"), "https://sts.cn-north-1.amazonaws.com.cn"},
      {service_id::kSts, Region::unlisted("us-gov-west-1"), "https://sts.us-gov-west-1.amazonaws.com"},
      {service_id::kS3, Region::unlisted("us-iso-east-1"), "https://s3.us-iso-east-1.c2s.ic.gov"},
      {service_id::kS3, Region::unlisted("us-isob-east-1"), "https://s3.us-isob-east-1.sc2s.sgov.gov"},
  };
  auto endpoints = resolver({});
  for (const auto& c : cases) {
    auto r = endpoints->resolve(c.service, c.region);
    // ASSERT stops the test before r is dereferenced. The streamed message is evaluated only on
    // failure, so error() is not called on a successful result.
    ASSERT_TRUE(r.ok()) << c.service << " " << r.error().message();
    EXPECT_EQ(r->endpoint.url(), c.url);
    EXPECT_FALSE(r->configured);
    // endpoint() has to give the same URL as resolve(), which additionally tells whether the URL
    // came from configuration.
    EXPECT_EQ(endpoints->endpoint(c.service, c.region)->url(), c.url);
  }
}

TEST(AwsEndpoint, AnUnusableRegionIsRefusedBeforeAnyRequest) {
  auto endpoints = resolver({});
  // Each text would damage or redirect the host if pasted into it: a slash ends the host early,
  // ":443" adds a port, and the CR LF row could start a new header line.
  for (std::string_view bad : {"", "us east 1", "evil.example/x", "-x", "a..b", "us-east-1:443", "x\r\nHost: y"}) {
    auto r = endpoints->endpoint(service_id::kLambda, Region::unlisted(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
  }
  // The escape hatch still takes any text; only building a host refuses it.
  EXPECT_EQ(Region::unlisted("us east 1").name(), "us east 1");
  // An override keeps the region out of the host: nothing to refuse.
  auto overridden = resolver({{"AWS_ENDPOINT_URL_LAMBDA", "http://127.0.0.1:9"}});
  EXPECT_EQ(overridden->endpoint(service_id::kLambda, Region::unlisted("us east 1"))->url(), "http://127.0.0.1:9");
}

TEST(AwsEndpoint, UnknownServiceIds) {
  auto r = resolver({})->endpoint("dynamodb", Region::us_east_1());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("\"dynamodb\""), std::string::npos);
}

TEST(AwsEndpoint, EnvironmentVariableNames) {
  EXPECT_EQ(endpoint_env_var("lambda"), "AWS_ENDPOINT_URL_LAMBDA");
  EXPECT_EQ(endpoint_env_var("s3"), "AWS_ENDPOINT_URL_S3");
  EXPECT_EQ(endpoint_env_var("sso"), "AWS_ENDPOINT_URL_SSO");
  EXPECT_EQ(endpoint_env_var("bedrock_runtime"), "AWS_ENDPOINT_URL_BEDROCK_RUNTIME");
  // Letters are upper-cased and a space becomes an underscore, so "Bedrock Runtime" and
  // "bedrock_runtime" lead to the same variable.
  EXPECT_EQ(endpoint_env_var("Bedrock Runtime"), "AWS_ENDPOINT_URL_BEDROCK_RUNTIME");
}

// The precedence of the overrides, one row per configuration.
TEST(AwsEndpoint, OverridePrecedence) {
  // The default profile has both a global endpoint_url and a services section, so each can be
  // tested against the other. The section has no s3 entry, which sends S3 on to the profile's URL.
  // The profile "bare" names no services section, so Lambda falls through to its own endpoint_url
  // even though [services local] has a lambda entry.
  const std::string config =
      "[default]\n"
      "endpoint_url = https://profile-global.example\n"
      "services = local\n"
      "[profile bare]\n"
      "endpoint_url = https://bare-global.example/\n"
      "[profile ignoring]\n"
      "endpoint_url = https://ignored.example\n"
      "ignore_configured_endpoint_urls = true\n"
      "[services local]\n"
      "lambda =\n"
      "  endpoint_url = https://services-lambda.example:8443\n"
      "sts =\n"
      "  endpoint_url = http://127.0.0.1:4566\n"
      "bedrock_runtime =\n"
      "  endpoint_url = https://services-bedrock.example\n";
  struct Case {
    const char* name;
    Env env;
    std::string_view service;
    std::string_view url;
    // True when an override supplied the URL, false when it was built from the region.
    bool configured;
  };
  // The order shown is service variable, global variable, services section, profile endpoint_url,
  // then the regional default. A global variable thus beats a section entry that names the
  // service: AWS_ENDPOINT_URL replaces services-lambda.example. Ignoring configured endpoints
  // skips all four overrides, and the environment's ignore setting is consulted before the
  // profile's, so "false" there brings ignored.example back.
  const Case cases[] = {
      {"service env wins over everything", {{"AWS_ENDPOINT_URL_LAMBDA", "https://env-lambda.example"},
                                            {"AWS_ENDPOINT_URL", "https://env-global.example"}},
       service_id::kLambda, "https://env-lambda.example", true},
      {"global env wins over the services section", {{"AWS_ENDPOINT_URL", "https://env-global.example/"}},
       service_id::kLambda, "https://env-global.example", true},
      {"services section wins over the profile's endpoint_url", {}, service_id::kLambda,
       "https://services-lambda.example:8443", true},
      {"services section, another service", {}, service_id::kSts, "http://127.0.0.1:4566", true},
      {"services section key with an underscore", {}, service_id::kBedrockRuntime,
       "https://services-bedrock.example", true},
      {"profile endpoint_url for a service not in the section", {}, service_id::kS3,
       "https://profile-global.example", true},
      {"another profile: its own endpoint_url, trailing slash removed", {{"AWS_PROFILE", "bare"}},
       service_id::kLambda, "https://bare-global.example", true},
      {"the profile ignores configured endpoints", {{"AWS_PROFILE", "ignoring"}}, service_id::kLambda,
       "https://lambda.us-east-1.amazonaws.com", false},
      {"the variable ignores them too", {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"},
                                         {"AWS_ENDPOINT_URL_LAMBDA", "https://env-lambda.example"}},
       service_id::kLambda, "https://lambda.us-east-1.amazonaws.com", false},
      {"the variable wins over the profile's ignore setting", {{"AWS_PROFILE", "ignoring"},
                                                               {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
       service_id::kLambda, "https://ignored.example", true},
      {"case of the variable's value", {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}}, service_id::kSts,
       "https://sts.us-east-1.amazonaws.com", false},
      {"a blank variable counts as unset", {{"AWS_ENDPOINT_URL_LAMBDA", "  "}}, service_id::kLambda,
       "https://services-lambda.example:8443", true},
      {"SSO has its own variable", {{"AWS_ENDPOINT_URL_SSO", "https://127.0.0.1:1234"}}, service_id::kSso,
       "https://127.0.0.1:1234", true},
      {"the scheme is normalised", {{"AWS_ENDPOINT_URL_S3", "HTTP://localhost:9000/base/"}}, service_id::kS3,
       "http://localhost:9000/base", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver is built per row because the environment, including AWS_PROFILE, is read
    // through the lookup given at load time.
    auto r = resolver(c.env, config)->resolve(c.service, Region::us_east_1());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->endpoint.url(), c.url);
    EXPECT_EQ(r->configured, c.configured);
  }
  // Without any configuration file.
  auto plain = resolver({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(plain->endpoint(service_id::kSso, Region::us_east_1())->url(), "http://127.0.0.1:1");
}

TEST(AwsEndpoint, UnusableOverridesNameTheirSource) {
  struct Case {
    const char* url;
    bool ok;
  };
  // An accepted value has an http or https scheme, a non-empty host, and optionally a port and
  // path. A query or fragment is refused, and port 99999 lies above the 65535 maximum.
  const Case cases[] = {
      {"https://example.com", true},   {"http://127.0.0.1:8080", true}, {"http://[::1]:8080/x", true},
      {"example.com", false},          {"ftp://example.com", false},    {"https://", false},
      {"https:///path", false},        {"https://a b", false},          {"https://x?y=1", false},
      {"https://x#f", false},
      // What the HTTP client could never send is refused here, naming the
      // source, rather than failing every request as a transport fault.
      {"http://127.0.0.1:99999", false}, {"https://me@example.com", false}, {"https://exa%mple.com", false},
      {"http://[::1", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_endpoint_url(c.url, "AWS_ENDPOINT_URL_STS");
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
      EXPECT_NE(r.error().message().find("from AWS_ENDPOINT_URL_STS"), std::string::npos) << r.error().message();
    }
  }
  // The value has no scheme. The resolver still loads, and the error comes from resolving the
  // service, quoting the value as it was written.
  auto endpoints = resolver({{"AWS_ENDPOINT_URL_STS", "sts.local:4566"}});
  auto r = endpoints->endpoint(service_id::kSts, Region::us_east_1());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("\"sts.local:4566\""), std::string::npos);
}

TEST(AwsEndpoint, AMalformedConfigFileIsReportedByEveryResolution) {
  // The second line has no equals sign. The service and region used below are valid and resolve
  // elsewhere without a config file, so the failure can only come from this text.
  auto endpoints = resolver({}, "[default]\nthis line is not a property\n");
  auto r = endpoints->endpoint(service_id::kLambda, Region::us_east_1());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("config"), std::string::npos) << r.error().message();
}

TEST(AwsEndpoint, S3BucketUrls) {
  struct Case {
    const char* name;
    Env env;
    std::string_view bucket;
    std::optional<std::string_view> url;  // none: refused
  };
  // Virtual-hosted style puts the bucket in front of the host and leaves any base path in place.
  // An IP address cannot take such a prefix, since bucket.127.0.0.1 is no address, so the bucket
  // moves into the path. A dotted bucket passes the name check but also goes to the path; as a
  // host prefix it would add several labels, and a wildcard TLS certificate covers just one.
  const Case cases[] = {
      {"virtual-hosted", {}, "quorvel-artifacts", "https://quorvel-artifacts.s3.us-east-1.amazonaws.com"},
      {"a dot means path style", {}, "quorvel.artifacts.dotted",
       "https://s3.us-east-1.amazonaws.com/quorvel.artifacts.dotted"},
      {"an IP endpoint means path style", {{"AWS_ENDPOINT_URL_S3", "https://127.0.0.1:4443"}}, "quorvel-artifacts",
       "https://127.0.0.1:4443/quorvel-artifacts"},
      {"an IPv6 endpoint means path style", {{"AWS_ENDPOINT_URL_S3", "http://[::1]:9000"}}, "bucket",
       "http://[::1]:9000/bucket"},
      {"a named endpoint keeps virtual-hosted style", {{"AWS_ENDPOINT_URL_S3", "http://localhost:9000"}}, "bucket",
       "http://bucket.localhost:9000"},
      {"a named endpoint with a base path", {{"AWS_ENDPOINT_URL_S3", "https://s3.example:9000/base"}}, "bucket",
       "https://bucket.s3.example:9000/base"},
      {"a blank is refused", {}, "my bucket", std::nullopt},
      {"a slash is refused", {}, "bucket/../x", std::nullopt},
      {"an empty name is refused", {}, "", std::nullopt},
      {"a host-changing name is refused", {}, "evil.com#", std::nullopt},
      {"an underscore is refused", {}, "my_bucket", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary shared_ptr lives until the end of this full expression, so the dereferenced
    // resolver stays valid throughout the call.
    auto r = s3_bucket_endpoint(*resolver(c.env), Region::us_east_1(), c.bucket);
    if (c.url) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->url(), *c.url);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
      EXPECT_NE(r.error().message().find("the bucket name"), std::string::npos);
    }
  }
  // The region check applies to S3 hosts as well.
  auto r = s3_bucket_endpoint(*resolver({}), Region::unlisted("us-east-1/evil"), "bucket");
  // The bucket name is valid here, so the refusal comes from the slash in the region.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
}

}  // namespace
}  // namespace quorvel::aws
