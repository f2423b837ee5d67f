// The AWS shared config/credentials files: the cross-SDK parser and
// file-location suites under testdata/aws-config (one parameterised case per
// entry), the profile files of the credential-chain scenarios, and tables of
// the cases those suites leave out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "edges/aws/config_files.hpp"
#include "edges/aws/profile_file.hpp"
#include "testdata.hpp"

namespace quorvel::aws {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Dynamic initialisation within a source file follows the order of definition, so this path is set
// before the suite instantiations further down are registered and later use it to find their JSON
// files.
const fs::path kConfigData = quorvel::testing::testdata_dir() / "aws-config";

// Reads in binary mode so the bytes arrive unchanged, line endings included. A file that cannot be
// opened gives an empty string rather than an error; for the JSON callers the failure then
// surfaces as a parse exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses each suite file once and keeps it for the life of the process. The returned reference
// stays valid while other files are added, because std::map does not move its nodes on insertion.
// Nothing locks the map, so calls must not run on several threads at once.
const json::array& suite_tests(const char* file) {
  static std::map<std::string, json::value> loaded;
  auto it = loaded.find(file);
  if (it == loaded.end()) it = loaded.emplace(file, json::parse(read_file(kConfigData / file))).first;
  return it->second.at("tests").as_array();
}

// The suites are parameterised by position rather than by JSON value: a file with three tests
// gives {0, 1, 2}. The same number then picks the entry in the test body and in param_name.
std::vector<std::size_t> indices(const char* file) {
  std::vector<std::size_t> out(suite_tests(file).size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

// Throws if the value is not a JSON string, so a number or null in a suite file fails the test
// instead of being converted.
std::string str(const json::value& v) { return json::value_to<std::string>(v); }

// gtest accepts only letters, digits and underscores here and requires names to be unique. The
// leading index keeps them unique even if two descriptions become equal after replacement: entry 3
// named "a-b c" becomes "3_a_b_c".
std::string param_name(const json::array& tests, std::size_t i) {
  std::string n = std::to_string(i) + "_" + str(tests[i].at("name"));
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// name -> property -> value, the shape of the suite's expected output.
using Flat = std::map<std::string, std::map<std::string, std::string>>;

Flat flatten(const SectionMap& sections) {
  Flat out;
  for (const auto& [name, props] : sections) {
    // Indexing creates the entry even when the section has no properties, so an empty profile
    // still counts as present in the comparison.
    auto& m = out[name];
    for (const auto& [k, v] : props.all()) m[k] = v;
  }
  return out;
}

Flat expected_sections(const json::object& o) {
  Flat out;
  for (const auto& [name, props] : o) {
    // As in flatten, an empty JSON object must leave an empty entry, or a profile without
    // properties would compare as missing.
    auto& m = out[std::string(name)];
    for (const auto& [k, v] : props.as_object()) m[std::string(k)] = str(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// profile-parser-tests.json

class AwsConfigParserSuite : public ::testing::TestWithParam<std::size_t> {};

// Without this floor a truncated suite file would just produce fewer cases and still pass. It is a
// minimum, so adding entries needs no change here. The plain TEST can share the suite name because
// the parameterised cases are registered under the "AwsConfig/" prefix.
TEST(AwsConfigParserSuite, HasEveryCase) { EXPECT_GE(suite_tests("profile-parser-tests.json").size(), 44u); }

// Feeds the entry's two texts through the parser together, then follows one of two paths: an
// expected error fragment, or a full comparison of the resulting sections.
TEST_P(AwsConfigParserSuite, Case) {
  const json::object& t = suite_tests("profile-parser-tests.json")[GetParam()].as_object();
  SCOPED_TRACE(str(t.at("name")));
  const json::object& input = t.at("input").as_object();
  // An entry may leave out either file; the missing one is passed as empty text, so the parser
  // still receives both arguments.
  std::string config = input.contains("configFile") ? str(input.at("configFile")) : "";
  std::string credentials = input.contains("credentialsFile") ? str(input.at("credentialsFile")) : "";
  auto parsed = parse_profile_files(config, credentials);

  const json::object& output = t.at("output").as_object();
  // The presence of this key alone decides that the case must fail. The branch returns early
  // because such a case has no parsed sections to compare.
  if (auto* err = output.if_contains("errorContaining")) {
    // This has to be an ASSERT: the lines below ask the result for its error, which makes sense
    // only once parsing is known to have failed.
    ASSERT_FALSE(parsed.ok()) << "parsed, but expected an error containing " << str(*err);
    EXPECT_NE(parsed.error().message().find(str(*err)), std::string::npos) << parsed.error().message();
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Credentials);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const json::object& expected = output.at("config").as_object();
  // Comparing whole maps catches extra profiles and properties as well as missing or different
  // ones.
  EXPECT_EQ(flatten(parsed->profiles), expected_sections(expected.at("profiles").as_object()));
  // Sessions are compared only for entries that list them, since the key is optional in the suite.
  if (auto* sso = expected.if_contains("sso_sessions")) {
    EXPECT_EQ(flatten(parsed->sso_sessions), expected_sections(sso->as_object()));
  }
}

INSTANTIATE_TEST_SUITE_P(AwsConfig, AwsConfigParserSuite, ::testing::ValuesIn(indices("profile-parser-tests.json")),
                         [](const auto& info) { return param_name(suite_tests("profile-parser-tests.json"), info.param); });

// ---------------------------------------------------------------------------
// file-location-tests.json

EnvLookup env_from(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup remains usable after the caller's variables are gone,
  // and the real process environment plays no part. A variable set to "" comes back as an empty
  // string, not nullopt, which leaves the decision on blank values to the code under test.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class AwsConfigLocationSuite : public ::testing::TestWithParam<std::size_t> {};

// Same guard as for the parser suite: a shortened file must not pass by running fewer cases.
TEST(AwsConfigLocationSuite, HasEveryCase) { EXPECT_GE(suite_tests("file-location-tests.json").size(), 6u); }

TEST_P(AwsConfigLocationSuite, Case) {
  const json::object& t = suite_tests("file-location-tests.json")[GetParam()].as_object();
  SCOPED_TRACE(str(t.at("name")));
  std::map<std::string, std::string> vars;
  for (const auto& [k, v] : t.at("environment").as_object()) vars[std::string(k)] = str(v);
  std::string platform = str(t.at("platform"));
  // Stops on an unknown platform name; otherwise the conditional below would quietly run it under
  // the Posix rules.
  ASSERT_TRUE(platform == "linux" || platform == "windows") << platform;
  HostPlatform hp = platform == "windows" ? HostPlatform::Windows : HostPlatform::Posix;

  ProfileFileLocations loc = locate_profile_files(env_from(vars), hp);
  // The location is optional, and an empty optional is unequal to every string, so this also fails
  // when no location was found.
  EXPECT_EQ(loc.config, str(t.at("configLocation")));
  EXPECT_EQ(loc.credentials, str(t.at("credentialsLocation")));
  if (auto* p = t.if_contains("profile")) {
    EXPECT_EQ(loc.profile, str(*p));
  }
}

INSTANTIATE_TEST_SUITE_P(AwsConfig, AwsConfigLocationSuite, ::testing::ValuesIn(indices("file-location-tests.json")),
                         [](const auto& info) { return param_name(suite_tests("file-location-tests.json"), info.param); });

// One row of the table below, initialised by position, so reordering the fields means reordering
// every row.
struct LocationCase {
  const char* what;
  // The complete environment for the row; names not listed are unset.
  std::map<std::string, std::string> env;
  HostPlatform platform;
  // Home directory handed to the locator separately from the environment; nullopt passes none.
  std::optional<std::string> fallback_home;
  // Here and in the next field, nullopt means that the file must have no location at all, which is
  // different from an empty path.
  std::optional<std::string> config;
  std::optional<std::string> credentials;
  std::string profile;
};

TEST(AwsConfigLocations, Table) {
  using P = HostPlatform;
  // With HOME=/home/u, "~/cfg/config" becomes /home/u/cfg/config and a bare "~" becomes /home/u
  // itself. With HOME=/home/u/ the join must still give a single slash, so "~/c" is /home/u/c. An
  // override needs no home unless it starts with a tilde that has to be expanded.
  const LocationCase cases[] = {
      {"tilde in both overrides", {{"HOME", "/home/u"}, {"AWS_CONFIG_FILE", "~/cfg/config"}, {"AWS_SHARED_CREDENTIALS_FILE", "~"}},
       P::Posix, {}, "/home/u/cfg/config", "/home/u", "default"},
      {"home with a trailing slash", {{"HOME", "/home/u/"}, {"AWS_CONFIG_FILE", "~/c"}}, P::Posix, {}, "/home/u/c",
       "/home/u/.aws/credentials", "default"},
      {"~user is not expanded", {{"HOME", "/home/u"}, {"AWS_CONFIG_FILE", "~other/c"}}, P::Posix, {}, "~other/c",
       "/home/u/.aws/credentials", "default"},
      {"USERPROFILE is ignored off Windows", {{"USERPROFILE", "/x"}}, P::Posix, {}, std::nullopt, std::nullopt, "default"},
      {"no home: only the override is located", {{"AWS_CONFIG_FILE", "/etc/aws"}}, P::Posix, {}, "/etc/aws",
       std::nullopt, "default"},
      {"no home: tilde cannot be expanded", {{"AWS_CONFIG_FILE", "~/c"}}, P::Posix, {}, std::nullopt, std::nullopt,
       "default"},
      {"user database home as the fallback", {}, P::Posix, "/var/lib/svc", "/var/lib/svc/.aws/config",
       "/var/lib/svc/.aws/credentials", "default"},
      {"HOME wins over the fallback", {{"HOME", "/h"}}, P::Posix, "/var/lib/svc", "/h/.aws/config",
       "/h/.aws/credentials", "default"},
      {"empty variables count as unset", {{"HOME", "/h"}, {"AWS_CONFIG_FILE", ""}, {"AWS_PROFILE", ""}}, P::Posix, {},
       "/h/.aws/config", "/h/.aws/credentials", "default"},
      {"AWS_PROFILE selects the profile", {{"HOME", "/h"}, {"AWS_PROFILE", "dev@acct"}}, P::Posix, {},
       "/h/.aws/config", "/h/.aws/credentials", "dev@acct"},
      {"Windows USERPROFILE before HOMEDRIVE", {{"USERPROFILE", "C:\\Users\\u"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\x"}},
       P::Windows, {}, "C:\\Users\\u\\.aws\\config", "C:\\Users\\u\\.aws\\credentials", "default"},
      {"Windows HOMEDRIVE without HOMEPATH", {{"HOMEDRIVE", "D:"}}, P::Windows, {}, std::nullopt, std::nullopt, "default"},
      {"Windows tilde with a backslash", {{"HOME", "C:\\u"}, {"AWS_CONFIG_FILE", "~\\cfg"}}, P::Windows, {},
       "C:\\u\\cfg", "C:\\u\\.aws\\credentials", "default"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> fb;
    // The view points into the table row, which outlives the call. Building it from a temporary
    // string would leave it dangling.
    if (c.fallback_home) fb = *c.fallback_home;
    ProfileFileLocations loc = locate_profile_files(env_from(c.env), c.platform, fb);
    EXPECT_EQ(loc.config, c.config) << c.what;
    EXPECT_EQ(loc.credentials, c.credentials) << c.what;
    EXPECT_EQ(loc.profile, c.profile) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Parser cases beyond the shared suite

struct ErrorCase {
  const char* what;
  const char* config;
  // Matched as a substring, so a row may give the full text with its file prefix or just the part
  // that matters.
  const char* message;
};

TEST(AwsConfigParser, ErrorsNameTheFileAndLine) {
  const ErrorCase cases[] = {
      {"property before any section", "\n\nname = value", "the AWS config file is malformed: Expected a profile definition (line 3)"},
      {"unclosed section", "[profile a]\nx = 1\n[profile b", "the AWS config file is malformed: Profile definition must end with ']' (line 3)"},
      {"comment eats the bracket", "[profile a;]", "Profile definition must end with ']' (line 1)"},
      {"sub-property without '='", "[profile a]\ns3 =\n  max_concurrent_requests = 10\n  oops", "Expected an '=' sign defining a sub-property (line 4)"},
      {"property in an ignored section is still checked", "[nonsense]\nno equals here", "Expected an '=' sign defining a property (line 2)"},
      {"continuation after an ignored section header", "[profile bad name]\n  x = 1", "Expected a property definition, found continuation (line 2)"},
  };
  for (const auto& c : cases) {
    auto r = parse_profile_files(c.config, "");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.what << ": " << r.error().message();
  }
  // The same kind of fault in the second argument must be blamed on the credentials file. Its
  // header is a bare "[a]", without the "profile" prefix that named profiles carry in the config
  // file.
  auto cred = parse_profile_files("", "[a]\n= x");
  ASSERT_FALSE(cred.ok());
  EXPECT_NE(cred.error().message().find("the AWS credentials file is malformed: Property did not have a name (line 2)"),
            std::string::npos);
}

// botocore loads a sub-property line without a name (it keeps it under the
// key ""), so the file is accepted here too; no lookup by name can reach it.
TEST(AwsConfigParser, NamelessSubPropertyIsAcceptedAndUnreachable) {
  auto r = parse_profile_files("[profile a]\ns3 =\n   = value\n  endpoint_url = http://x\n", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Properties* a = r->profile("a");
  ASSERT_NE(a, nullptr);
  // The raw value starts with the newline after "s3 =", then holds the nested lines joined by
  // newlines. Their indentation is dropped, whether three spaces or two, and the nameless line is
  // kept.
  EXPECT_EQ(a->get("s3"), "\n= value\nendpoint_url = http://x");
  EXPECT_EQ(a->sub_properties("s3"), (Properties::Map{{"endpoint_url", "http://x"}}));
  EXPECT_EQ(a->sub_property("s3", ""), std::nullopt);
}

TEST(AwsConfigParser, CredentialsFileWinsOverConfigFile) {
  // Merging works per property, not per profile: p takes its access key from the credentials file
  // but keeps the region that only the config file sets. Profile q, which exists only in the
  // credentials file, is added.
  auto r = parse_profile_files("[profile p]\nregion = us-east-1\naws_access_key_id = from-config\n",
                               "[p]\naws_access_key_id = from-credentials\n[q]\nx = 1\n");
  ASSERT_TRUE(r.ok());
  const Properties* p = r->profile("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->get(profile_key::kAccessKeyId), "from-credentials");
  EXPECT_EQ(p->get(profile_key::kRegion), "us-east-1");
  ASSERT_NE(r->profile("q"), nullptr);
  // An unknown name gives a null pointer, which is why the other tests check the pointer before
  // using it.
  EXPECT_EQ(r->profile("missing"), nullptr);
}

TEST(AwsConfigParser, CrlfLineEndings) {
  // No carriage return may survive in a value, a nested line or a header. A leftover one would
  // make "eu-west-1\r" differ from the expected region.
  auto r = parse_profile_files("[profile a]\r\nregion = eu-west-1\r\ns3 =\r\n  endpoint_url = https://x\r\n", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->profile("a")->get("region"), "eu-west-1");
  EXPECT_EQ(r->profile("a")->get("s3"), "\nendpoint_url = https://x");
}

TEST(AwsConfigParser, SsoSessionsAndServicesSections) {
  // The text begins right after the opening parenthesis, so "[default]" is the first line. The two
  // services sections differ in the spacing of their headers, and sts is defined only in the one
  // that dev does not refer to.
  constexpr std::string_view kConfig = R"([default]
region = us-west-2

[profile dev]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = Developer
region = eu-central-1
services = local-dev
endpoint_url = https://global.example

[sso-session corp]
sso_start_url = https://corp.awsapps.com/start
sso_region = us-east-1
sso_registration_scopes = sso:account:access

[services local-dev]
lambda =
  endpoint_url = http://localhost:9001
  Other_Setting = x
s3 =
  endpoint_url = http://localhost:4566

[services   spaced]
sts =
  endpoint_url = https://sts.example
)";
  auto r = parse_profile_files(kConfig, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Properties* dev = r->profile("dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->get(profile_key::kSsoSession), "corp");
  EXPECT_EQ(dev->get(profile_key::kSsoAccountId), "111122223333");
  EXPECT_EQ(dev->get(profile_key::kSsoRoleName), "Developer");
  EXPECT_EQ(dev->get(profile_key::kEndpointUrl), "https://global.example");
  const Properties* corp = r->sso_session("corp");
  ASSERT_NE(corp, nullptr);
  EXPECT_EQ(corp->get(profile_key::kSsoStartUrl), "https://corp.awsapps.com/start");
  EXPECT_EQ(corp->get(profile_key::kSsoRegion), "us-east-1");
  // Sessions and services sections are not profiles.
  EXPECT_EQ(r->profile("corp"), nullptr);
  EXPECT_EQ(r->profile("local-dev"), nullptr);
  // The run of spaces between the section type and the name is not part of the name.
  ASSERT_NE(r->services_section("spaced"), nullptr);

  const Properties* svc = r->services_section("local-dev");
  ASSERT_NE(svc, nullptr);
  Properties::Map lambda = svc->sub_properties("lambda");
  // Nested names are stored in lower case, so Other_Setting is found as other_setting.
  EXPECT_EQ(lambda, (Properties::Map{{"endpoint_url", "http://localhost:9001"}, {"other_setting", "x"}}));
  // A service that the section lacks gives an empty map, not an error; sts belongs to the other
  // services section.
  EXPECT_TRUE(svc->sub_properties("sts").empty());

  // The lookup goes from the profile to its services value, then to that section's nested block
  // and its endpoint_url: dev, local-dev, lambda, port 9001. The service name is matched without
  // regard to case. For sts the result is nullopt although dev has its own endpoint_url, so a
  // caller wanting that general endpoint must read it separately. A profile without a services key
  // and an unknown profile also give nullopt.
  const std::tuple<const char*, const char*, std::optional<std::string>> lookups[] = {
      {"dev", "lambda", "http://localhost:9001"},
      {"dev", "LAMBDA", "http://localhost:9001"},
      {"dev", "s3", "http://localhost:4566"},
      {"dev", "sts", std::nullopt},
      {"default", "lambda", std::nullopt},
      {"nobody", "lambda", std::nullopt},
  };
  for (const auto& [profile, service, expected] : lookups) {
    EXPECT_EQ(r->service_endpoint_url(profile, service), expected) << profile << " " << service;
  }
}

TEST(AwsConfigParser, EveryKeyTheCredentialChainReads) {
  // Sections follow one another without blank lines, so a header alone must end the previous
  // profile. In the credential_process line the quotes belong to the value, while the text from "
  // ;" onwards is a comment and is cut together with the space before it.
  constexpr std::string_view kConfig = R"([profile chain]
role_arn = arn:aws:iam::123456789012:role/Deploy
source_profile = base
external_id = ext-1
role_session_name = quorvel-session
[profile ec2]
role_arn = arn:aws:iam::123456789012:role/Inst
credential_source = Ec2InstanceMetadata
[profile web]
role_arn = arn:aws:iam::123456789012:role/Web
web_identity_token_file = /var/run/token
[profile proc]
credential_process = /usr/bin/get-creds --profile "x y" ; trailing comment
[profile legacy-sso]
sso_start_url = https://legacy.awsapps.com/start
sso_region = us-east-2
sso_account_id = 210987654321
sso_role_name = Admin
)";
  // The chain profile in the config text names base as its source, but base is defined only here,
  // so both must end up in the same merged set.
  constexpr std::string_view kCredentials = "[base]\naws_access_key_id = AKID\naws_secret_access_key = SECRET\n"
                                            "aws_session_token = TOKEN\n";
  auto r = parse_profile_files(kConfig, kCredentials);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::tuple<const char*, std::string_view, const char*> expected[] = {
      {"chain", profile_key::kRoleArn, "arn:aws:iam::123456789012:role/Deploy"},
      {"chain", profile_key::kSourceProfile, "base"},
      {"chain", profile_key::kExternalId, "ext-1"},
      {"chain", profile_key::kRoleSessionName, "quorvel-session"},
      {"ec2", profile_key::kCredentialSource, "Ec2InstanceMetadata"},
      {"web", profile_key::kWebIdentityTokenFile, "/var/run/token"},
      {"proc", profile_key::kCredentialProcess, "/usr/bin/get-creds --profile \"x y\""},
      {"legacy-sso", profile_key::kSsoStartUrl, "https://legacy.awsapps.com/start"},
      {"legacy-sso", profile_key::kSsoRegion, "us-east-2"},
      {"legacy-sso", profile_key::kSsoAccountId, "210987654321"},
      {"legacy-sso", profile_key::kSsoRoleName, "Admin"},
      {"base", profile_key::kAccessKeyId, "AKID"},
      {"base", profile_key::kSecretAccessKey, "SECRET"},
      {"base", profile_key::kSessionToken, "TOKEN"},
  };
  for (const auto& [profile, key, value] : expected) {
    const Properties* p = r->profile(profile);
    ASSERT_NE(p, nullptr) << profile;
    EXPECT_EQ(p->get(key), value) << profile << "." << key;
  }
}

TEST(AwsConfigParser, WarningsExplainIgnoredSections) {
  // Uses the single-file parser because it exposes the warnings and the sections before any
  // merging. The last argument is the label that the messages show for the file.
  auto parsed = parse_profile_file("[foo]\n[profile a b]\n[profile ok]\nbad key = 1\ngood = 2\n", ProfileFileKind::Config,
                                   "cfg");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->warnings.size(), 3u);
  EXPECT_NE(parsed->warnings[0].find("cfg, line 1: section [foo] is ignored"), std::string::npos);
  EXPECT_NE(parsed->warnings[1].find("line 2"), std::string::npos);
  EXPECT_NE(parsed->warnings[2].find("property \"bad key\" is ignored"), std::string::npos);
  // Ignored sections leave no empty entry behind; only "ok" remains, holding just its valid
  // property.
  ASSERT_EQ(parsed->sections.size(), 1u);
  EXPECT_EQ(parsed->sections[0].properties, (std::vector<std::pair<std::string, std::string>>{{"good", "2"}}));
}

TEST(AwsConfigParser, ProfileNameCharacters) {
  // Checks the name rule directly, since through the parser a bad name shows up only as an ignored
  // section. Punctuation such as ':', '/', '%' and '@' is allowed; whitespace, ']', '=', non-ASCII
  // bytes and the empty name are not.
  const std::pair<const char*, bool> cases[] = {
      {"default", true}, {"a-b_c", true}, {"some-thing:long/the_one%only.foo@bar+", true}, {"", false},
      {"a b", false},    {"a\tb", false}, {"a]b", false},  {"caf\xC3\xA9", false},                 {"a=b", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_valid_profile_identifier(name), ok) << name;
}

// ---------------------------------------------------------------------------
// Reading files

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer and
    // the template must end with them.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-aws-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  // Runs on early returns too, so a failing ASSERT does not leave the directory behind.
  ~TempDir() { fs::remove_all(path); }
};

// Creates missing parent directories and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the caller reads it back.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AwsConfigFiles, LoadsMergesAndToleratesMissingFiles) {
  TempDir dir;
  write(dir.path / ".aws/config", "[profile a]\nregion = us-east-1\n");
  auto env = env_from({{"HOME", dir.path.string()}});
  // The locations are worked out once and reused below. At this point the credentials path names a
  // file that does not exist yet, which the first load has to accept.
  ProfileFileLocations loc = locate_profile_files(env, HostPlatform::Posix);
  EXPECT_EQ(loc.config, (dir.path / ".aws/config").string());

  auto only_config = load_profile_files(loc);
  ASSERT_TRUE(only_config.ok()) << only_config.error().message();
  EXPECT_EQ(only_config->profile("a")->get("region"), "us-east-1");

  write(dir.path / ".aws/credentials", "[a]\naws_access_key_id = K\n");
  // The same locations now yield the new key, so loading must read the disk again rather than
  // reuse the first result.
  auto both = load_profile_files(loc);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->profile("a")->get("aws_access_key_id"), "K");

  // The fields are config path, credentials path and profile name. With neither path known,
  // loading succeeds with an empty set.
  auto none = load_profile_files({std::nullopt, std::nullopt, "default"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->profiles.empty());

  // The result has two layers: the outer one reports failure, the inner optional whether the file
  // exists. Absence is therefore a success without a value.
  auto absent = read_profile_file((dir.path / "nope/config").string());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  // Here a parent component is a regular file, which the system reports differently from a plain
  // missing file; it must still count as absent.
  auto under_a_file = read_profile_file((dir.path / ".aws/config/x").string());
  ASSERT_TRUE(under_a_file.ok());
  EXPECT_FALSE(under_a_file->has_value());
}

TEST(AwsConfigFiles, UnreadableOrMalformedFilesAreErrors) {
  TempDir dir;
  fs::create_directories(dir.path / "adir");
  // The path exists but cannot be read as a file, so unlike a missing file it has to be reported.
  auto d = read_profile_file((dir.path / "adir").string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), ErrorKind::Credentials);
  EXPECT_NE(d.error().message().find("it is a directory"), std::string::npos);

  write(dir.path / "bad", "oops\n");
  // When loading from disk, the message also carries the path between "file" and "is malformed",
  // which tells the user which file to correct.
  auto bad = load_profile_files({(dir.path / "bad").string(), std::nullopt, "default"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("the AWS config file " + (dir.path / "bad").string() +
                                       " is malformed: Expected a profile definition (line 1)"),
            std::string::npos)
      << bad.error().message();

  if (geteuid() != 0) {  // root reads everything
    write(dir.path / "locked", "[default]\n");
    // Removing the permissions blocks reading but not the later clean-up, because deleting a file
    // depends on the rights of its directory.
    fs::permissions(dir.path / "locked", fs::perms::none);
    auto locked = read_profile_file((dir.path / "locked").string());
    EXPECT_FALSE(locked.ok());
  }
}

// The profile files of the credential-chain scenarios: the profile the
// environment selects holds what the scenario resolves from it.
struct ChainProfileCase {
  // Also the name of the directory that holds the scenario's env.json and fs tree.
  const char* scenario;
  // The name that the scenario's environment must select, checked before the property is looked
  // up.
  const char* profile;
  std::string_view key;
  const char* value;
};

TEST(AwsConfigFiles, CredentialChainScenarioProfiles) {
  const ChainProfileCase cases[] = {
      {"profile_static_keys", "default", profile_key::kAccessKeyId, "correct_key"},
      {"profile_static_keys", "default", profile_key::kSecretAccessKey, "correct_secret"},
      {"profile_name", "some-thing:long/the_one%only.foo@bar+", profile_key::kAccessKeyId, "correct_key"},
      {"environment_variables_blank", "some_profile", profile_key::kAccessKeyId, "correct_key"},
      {"profile_overrides_web_identity", "A", profile_key::kRoleArn, "arn:aws:iam::123456789:role/RoleA"},
      {"profile_overrides_web_identity", "A", profile_key::kCredentialSource, "Environment"},
  };
  // Scenarios with several rows are loaded again for each row, so rows do not depend on each
  // other.
  const fs::path root = kConfigData / "default-credential-provider-chain";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    json::object env_json = json::parse(read_file(root / c.scenario / "env.json")).as_object();
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : env_json) env[std::string(k)] = str(v);
    // The scenario's file system root stands in for "/".
    env["HOME"] = (root / c.scenario / "fs").string() + env.at("HOME");
    // HOME was prefixed by string concatenation on purpose: joining with the path operator would
    // discard the scenario root, since an absolute right-hand side replaces the left. For example,
    // ".../fs" plus "/home" must give ".../fs/home".
    ProfileFileLocations loc = locate_profile_files(env_from(env), HostPlatform::Posix);
    EXPECT_EQ(loc.profile, c.profile);
    auto set = load_profile_files(loc);
    ASSERT_TRUE(set.ok()) << set.error().message();
    // Looks up the located name rather than the one in the table, so the step from environment to
    // profile is exercised as well.
    const Properties* p = set->profile(loc.profile);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->get(c.key), c.value);
  }
}

}  // namespace
}  // namespace quorvel::aws
