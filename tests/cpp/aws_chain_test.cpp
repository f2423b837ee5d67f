// The AWS credential chain without the network: the documents the sources
// answer with, which source a configuration resolves to (and what a source
// that cannot work reports), credential_process, the not-resolved rule and
// the caching wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "app/aws/credential_cache.hpp"
#include "aws_chain_support.hpp"
#include "domain/percent_encoding.hpp"
#include "edges/aws/credential_chain.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/credential_providers.hpp"

namespace quorvel::aws {
namespace {

using namespace testing;

// ---------------------------------------------------------------------------
// Documents

TEST(AwsChainParsing, Timestamps) {
  // A row without secs is a text the parser must refuse. The test derives the expected outcome
  // from that alone, so no separate flag has to be kept in step with it.
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> secs;
    // Rows without a fraction leave this at zero, which also checks that the parser reports no
    // stray nanoseconds for them.
    std::uint32_t nanos = 0;
  };
  // Offsets are subtracted to reach UTC: 06:16:53+02:00 and 21:16:53-0700 on the day before both
  // come to 04:16:53Z, which is 1632197813. A fraction is scaled to nine digits, so .250 gives
  // 250000000, while a dot with no digit after it is refused. The zone is mandatory, February 29
  // must exist in its year (2000 has one, 2021 does not), and a time before 1970 is refused rather
  // than wrapped into the unsigned seconds.
  const Case cases[] = {
      {"2009-02-13T23:31:30Z", 1234567890},
      {"2021-09-21T04:16:53Z", 1632197813},
      {"2021-08-16T20:52:53Z", 1629147173},
      {"2000-02-29T12:00:00Z", 951825600},
      {"2021-09-21T04:16:53.250Z", 1632197813, 250'000'000},
      {"2021-09-21T04:16:53.123456789Z", 1632197813, 123'456'789},
      {"2021-09-21T06:16:53+02:00", 1632197813},
      {"2021-09-20T21:16:53-0700", 1632197813},
      {"2021-09-21T04:16:53+00:00", 1632197813},
      {"2021-09-21T04:16:53UTC", 1632197813},
      {"2021-09-21 04:16:53Z", 1632197813},
      {"2021-09-21t04:16:53z", 1632197813},
      {"2021-09-21T04:16:53", std::nullopt},
      {"2021-02-29T00:00:00Z", std::nullopt},
      {"2021-13-01T00:00:00Z", std::nullopt},
      {"2021-09-21T24:00:00Z", std::nullopt},
      {"2021-09-21T04:16:53.Z", std::nullopt},
      {"2021-09-21T04:16:53+2", std::nullopt},
      {"1632197813", std::nullopt},
      {"", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_aws_timestamp(c.text);
    // This has to be an ASSERT, because the lines below read either the value or the error and
    // would touch the wrong one after a mismatch. It leaves the test body, so the rows after a
    // mismatch are not run.
    ASSERT_EQ(r.ok(), c.secs.has_value()) << c.text;
    if (c.secs) {
      EXPECT_EQ(r->secs, *c.secs) << c.text;
      EXPECT_EQ(r->nanos, c.nanos) << c.text;
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
    }
  }
  // Formatting drops the fraction: the 5 nanoseconds vanish and the text ends at whole seconds.
  EXPECT_EQ(format_aws_timestamp(UnixTime{1632197813, 5}), "2021-09-21T04:16:53Z");
}

// One row for the three credential document parsers of JSON and the one for STS XML, so they are
// held to the same result shape. The members after key have defaults, which lets a row stop early;
// a refusing row fills secret, token and expiry with blanks just to reach error by position.
struct DocCase {
  const char* name;
  std::string doc;
  // Decides which half of check() runs. When it is set, secret, token and expiry are compared too,
  // so a member left at its default asserts that the parser returned none.
  std::optional<std::string> key;  // none: refused, with `error` in the message
  std::string secret = {};
  std::optional<std::string> token = {};
  std::optional<std::uint64_t> expiry = {};
  std::string error = {};
};

// Judges one parsed document against its row. It is a function returning void so that a failing
// ASSERT leaves just this row: the calling loop goes on with the next one, and the trace names the
// row that failed.
void check(const DocCase& c, const Result<AwsCredentials>& r) {
  SCOPED_TRACE(c.name);
  if (!c.key) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
    // The message is matched by substring, so a row can pin the telling part without repeating the
    // whole sentence. A refusing row must therefore fill in error, since the default would be
    // found in whatever message came back.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, *c.key);
  EXPECT_EQ(r->secret_access_key, c.secret);
  EXPECT_EQ(r->session_token, c.token);
  // Expiry is compared by whole seconds; the nanoseconds are not looked at. The explicit optional
  // type is needed because a plain number and nullopt have no common type for the conditional
  // operator.
  EXPECT_EQ(r->expiry ? std::optional<std::uint64_t>(r->expiry->secs) : std::nullopt, c.expiry);
}

TEST(AwsChainParsing, CredentialProcessOutput) {
  // Version must be the integer 1 as written: 1.0 and the text "1" are refused although they look
  // equal, and the message quotes the member as it stood in the document. The semicolon in some
  // expected texts pins where that quotation ends, so a truncated object or array would be
  // noticed. For the optional members null and an empty text mean absent, while an Expiration that
  // holds other text must parse or the document is refused.
  const DocCase cases[] = {
      {"long-term keys", R"({"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "s3cr3t"})", "AKID", "s3cr3t"},
      {"temporary keys",
       R"({"Version":1,"AccessKeyId":"ASIA","SecretAccessKey":"s","SessionToken":"tok","Expiration":"2009-02-13T23:31:30Z"})",
       "ASIA", "s", "tok", 1234567890},
      {"null and empty optional members",
       R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","SessionToken":null,"Expiration":""})", "A", "s"},
      {"members it does not know", R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","AccountId":"1"})", "A",
       "s"},
      {"Version 2", R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt, "", {}, {},
       "only Version 1"},
      {"Version as text", R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt, "", {}, {},
       "Version \"1\""},
      {"no Version", R"({"AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt, "", {}, {}, "has no Version"},
      {"no secret", R"({"Version":1,"AccessKeyId":"A"})", std::nullopt, "", {}, {}, "has no SecretAccessKey"},
      {"empty key id", R"({"Version":1,"AccessKeyId":"","SecretAccessKey":"s"})", std::nullopt, "", {}, {},
       "has no AccessKeyId"},
      {"a key id that is a number", R"({"Version":1,"AccessKeyId":7,"SecretAccessKey":"s"})", std::nullopt, "", {},
       {}, "AccessKeyId is not a string"},
      {"a bad expiry", R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","Expiration":"soon"})",
       std::nullopt, "", {}, {}, "not an RFC 3339 timestamp"},
      {"not JSON", "AccessKeyId=A", std::nullopt, "", {}, {}, "is not JSON"},
      {"an array", "[1]", std::nullopt, "", {}, {}, "not a JSON object"},
      {"a broken array", "[1,", std::nullopt, "", {}, {}, "is not JSON"},
      {"Version 1.0", R"({"Version":1.0,"AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt, "", {}, {},
       "Version 1.0;"},
      {"Version as a string", R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt, "", {}, {},
       R"(Version "1";)"},
      {"Version as an object", R"({"Version":{"major": [1]},"AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt,
       "", {}, {}, R"(Version {"major": [1]};)"},
      {"Version as an array", R"({"Version":[1],"AccessKeyId":"A","SecretAccessKey":"s"})", std::nullopt, "", {}, {},
       "Version [1];"},
  };
  for (const auto& c : cases) check(c, parse_process_credentials(c.doc));
}

// The whole document is read before any member is judged: a fault anywhere
// refuses it, a key given twice counts with its last value, and nesting is
// bounded.
TEST(AwsChainParsing, DocumentsAreReadWholeBeforeTheirMembersCount) {
  // The members that make a document valid on their own. Rows built from them differ just by what
  // is appended, so a refusal can be put down to that addition.
  const std::string keys = R"("Version":1,"AccessKeyId":"A","SecretAccessKey":"s")";
  // Builds balanced arrays, for example nested(3) is [[[]]]. The object around them counts as a
  // level as well: nested(31) reaches 32 levels in total and is accepted, nested(32) reaches 33
  // and is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The faults sit in members the credentials do not need, which is what shows that the rest of
  // the document is still read. In the UTF-8 row the byte C3 announces a two-byte character but 28
  // is no continuation byte. The exponent rows stand on either side of the 32-bit signed limit,
  // 2147483647. The escape rows use raw strings, so the parser itself receives the backslash
  // sequences; a high surrogate is accepted when its low half follows and refused alone.
  const DocCase cases[] = {
      {"a repeated key counts with its last value",
       R"({"Version":1,"AccessKeyId":"first","SecretAccessKey":"s","AccessKeyId":"last"})", "last", "s"},
      {"a repeated key whose last value is refused",
       R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","AccessKeyId":7})", std::nullopt, "", {}, {},
       "AccessKeyId is not a string"},
      {"ill-formed UTF-8 in a member no one reads", "{" + keys + ",\"Note\":\"\xC3\x28\"}", std::nullopt, "", {},
       {}, "is not JSON"},
      {"a syntax fault after every member needed", "{" + keys + ",\"Note\":[1,}", std::nullopt, "", {}, {},
       "is not JSON"},
      {"31 levels below the top", "{" + keys + ",\"Deep\":" + nested(31) + "}", "A", "s"},
      {"32 levels below the top", "{" + keys + ",\"Deep\":" + nested(32) + "}", std::nullopt, "", {}, {},
       "nested deeper than 32 levels"},
      {"an exponent 32 bits count", "{" + keys + ",\"Big\":1e2147483647}", "A", "s"},
      {"an exponent past 32 bits", "{" + keys + ",\"Big\":1e2147483648}", std::nullopt, "", {}, {},
       "exponent overflow"},
      {"a string escaping a character pair", "{" + keys + R"(,"Note":"\ud83d\ude00"})", "A", "s"},
      {"a lone surrogate escaped", "{" + keys + R"(,"Note":"\ud83d"})", std::nullopt, "", {}, {}, "is not JSON"},
  };
  for (const auto& c : cases) check(c, parse_process_credentials(c.doc));
}

TEST(AwsChainParsing, MetadataDocuments) {
  // These documents call the session token Token, where credential_process says SessionToken. Code
  // is optional: the container document has none and is accepted, Success is accepted, and another
  // value turns the document into a failure whose message joins Code and Message. That gives
  // "reports Code AssumeRoleUnauthorizedAccess: denied" instead of a complaint about missing keys.
  const DocCase cases[] = {
      {"the container document",
       "{\"RoleArn\":\"arn:aws:iam::123456789:role/ecs-task-role\",\"AccessKeyId\":\"ASIARCORRECT\","
       "\"SecretAccessKey\":\"secretkeycorrect\",\"Token\":\"tokencorrect\",\"AccountId\":\"012345678901\","
       "\"Expiration\" : \"2009-02-13T23:31:30Z\"}",
       "ASIARCORRECT", "secretkeycorrect", "tokencorrect", 1234567890},
      {"the instance metadata document",
       "{\n  \"Code\" : \"Success\",\n  \"LastUpdated\" : \"2021-09-20T21:42:26Z\",\n  \"Type\" : \"AWS-HMAC\",\n  "
       "\"AccessKeyId\" : \"ASIARTEST\",\n  \"SecretAccessKey\" : \"testsecret\",\n  \"Token\" : \"testtoken\",\n  "
       "\"Expiration\" : \"2021-09-21T04:16:53Z\"\n}",
       "ASIARTEST", "testsecret", "testtoken", 1632197813},
      {"a failure code", R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied"})", std::nullopt, "", {}, {},
       "reports Code AssumeRoleUnauthorizedAccess: denied"},
      {"no secret", R"({"AccessKeyId":"A","Token":"t"})", std::nullopt, "", {}, {}, "has no SecretAccessKey"},
  };
  for (const auto& c : cases) check(c, parse_metadata_credentials(c.doc));
}

TEST(AwsChainParsing, SsoDocuments) {
  // Here expiration is a number of milliseconds, unlike the text timestamps of the other
  // documents. 1632197813250 divided by 1000 gives 1632197813 seconds, and the double
  // 1.6321978132e12 gives the same. The range must be checked before a double is converted to an
  // integer, since converting a NaN or a value the integer cannot hold is undefined behaviour in
  // C++. 9223372036854775808 is one past the largest signed 64-bit value.
  const DocCase cases[] = {
      {"role credentials",
       R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"s","sessionToken":"t","expiration":1632197813250}})",
       "ASIASSO", "s", "t", 1632197813},
      {"no roleCredentials", R"({"message":"x"})", std::nullopt, "", {}, {}, "has no roleCredentials"},
      {"expiration as text",
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"s","expiration":"soon"}})", std::nullopt, "", {},
       {}, "expiration is not a number"},
      {"expiration in milliseconds as a double",
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"s","expiration":1.6321978132e12}})", "A", "s",
       {}, 1632197813},
      // Found by fuzzing: a number no integer can hold was converted to one.
      {"expiration beyond any integer",
       R"({"roleCredentials": {"accessKeyId": "a", "secretAccessKey": "s", "expiration": 1.7e121}})", std::nullopt,
       "", {}, {}, "expiration is out of range"},
      // Found by fuzzing: the parser reads this zero with a vast exponent as
      // NaN, which was converted to an integer.
      {"expiration the parser reads as NaN",
       R"({"roleCredentials": {"accessKeyId": "a", "secretAccessKey": "s", "expiration": 0e30021}})", std::nullopt,
       "", {}, {}, "expiration is out of range"},
      {"expiration beyond int64",
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"s","expiration":9223372036854775808}})",
       std::nullopt, "", {}, {}, "expiration is out of range"},
      {"negative expiration", R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"s","expiration":-1.5}})",
       std::nullopt, "", {}, {}, "expiration is negative"},
  };
  for (const auto& c : cases) check(c, parse_sso_role_credentials(c.doc));

  auto token = parse_sso_token_cache(
      R"({"startUrl":"https://x.awsapps.com/start","region":"us-east-1","accessToken":"tok","expiresAt":"2021-09-21T04:16:53Z"})");
  // Stops here on a refusal, because the next lines dereference the result.
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->access_token, "tok");
  EXPECT_EQ(token->expires_at.secs, 1632197813u);
  // A cache file may end its time in UTC instead of Z and may lack startUrl and region. Both forms
  // have to give the same second, or a login cached in this form would be unusable.
  auto legacy = parse_sso_token_cache(R"({"accessToken":"tok","expiresAt":"2021-09-21T04:16:53UTC"})");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->expires_at.secs, 1632197813u);
  // The access token and its expiry are both required: with either missing the file is refused,
  // rather than yielding an empty token or one of unknown age.
  EXPECT_FALSE(parse_sso_token_cache(R"({"expiresAt":"2021-09-21T04:16:53Z"})").ok());
  EXPECT_FALSE(parse_sso_token_cache(R"({"accessToken":"tok"})").ok());

  // The file name depends on nothing but the text passed in, be it a session name or a start URL.
  // The expected names are written out as literals because a token file is found by this name
  // alone: a change in the derivation would leave existing files unfound.
  EXPECT_EQ(sso_cache_file_name("my-sso"), "0ad374308c5a4e22f723adf10145eafad7c4031c.json");
  EXPECT_EQ(sso_cache_file_name("https://quorvel-test.awsapps.com/start"),
            "27467810c537aab113fb75492abdbca9a766380e.json");
  // With no session set the path is built from the start URL, so it ends in the same name as the
  // literal checked just above.
  SsoSettings s;
  s.cache_dir = "/home/u/.aws/sso/cache";
  s.start_url = "https://quorvel-test.awsapps.com/start";
  EXPECT_EQ(sso_token_path(s), "/home/u/.aws/sso/cache/27467810c537aab113fb75492abdbca9a766380e.json");
  // Once a session is named it wins over the start URL, which is still set here. The path changes
  // to the name derived from my-sso.
  s.session = "my-sso";
  EXPECT_EQ(sso_token_path(s), "/home/u/.aws/sso/cache/0ad374308c5a4e22f723adf10145eafad7c4031c.json");
}

TEST(AwsChainParsing, StsReplies) {
  // The Credentials element lies two levels below the root, next to AssumedRoleUser and under a
  // default namespace. The parser therefore has to find it by its element name and not by a fixed
  // path from the top.
  const std::string web_identity =
      "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
      "  <AssumeRoleWithWebIdentityResult>\n"
      "    <AssumedRoleUser>\n      <Arn>arn:aws:sts::123456789012:assumed-role/sdk-test/test-session</Arn>\n"
      "    </AssumedRoleUser>\n    <Credentials>\n      <AccessKeyId>AKIDTEST</AccessKeyId>\n"
      "      <SecretAccessKey>SECRETKEYTEST</SecretAccessKey>\n      <SessionToken>SESSIONTOKEN_TEST</SessionToken>\n"
      "      <Expiration>2021-08-16T20:52:53Z</Expiration>\n    </Credentials>\n"
      "  </AssumeRoleWithWebIdentityResult>\n</AssumeRoleWithWebIdentityResponse>\n";
  // Entities are decoded in the values, named and numeric alike: &#47; is a slash and &#x2B; a
  // plus sign, so the secret becomes a&b<c/d+. Left undecoded, such a secret would sign requests
  // wrongly. The token and the expiry may be missing, but an Expiration that is there must parse.
  // An error document is recognised by its lack of a Credentials element.
  const DocCase cases[] = {
      {"web identity", web_identity, "AKIDTEST", "SECRETKEYTEST", "SESSIONTOKEN_TEST", 1629147173},
      {"entities in values",
       "<R><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>a&amp;b&lt;c&#47;d&#x2B;</SecretAccessKey>"
       "<SessionToken>t</SessionToken></Credentials></R>",
       "A", "a&b<c/d+", "t"},
      {"attributes on the element",
       "<R><Credentials type=\"x\"><AccessKeyId>A</AccessKeyId><SecretAccessKey>s</SecretAccessKey></Credentials></R>",
       "A", "s"},
      {"an error document", "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>", std::nullopt,
       "", {}, {}, "no Credentials element"},
      {"no secret", "<Credentials><AccessKeyId>A</AccessKeyId></Credentials>", std::nullopt, "", {}, {},
       "no SecretAccessKey"},
      {"a bad expiry",
       "<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>s</SecretAccessKey><Expiration>x</Expiration>"
       "</Credentials>",
       std::nullopt, "", {}, {}, "Expiration"},
  };
  for (const auto& c : cases) check(c, parse_sts_credentials(c.doc));

  // Code comes first and is a prefix of Codex, so the answer must come from the element whose
  // whole name matches.
  EXPECT_EQ(xml_text("<a><Code>X</Code><Codex>Y</Codex></a>", "Codex"), "Y");
  // An element that closes itself exists and has empty text. The next check shows the other case,
  // an element that does not occur, which gives nullopt; callers can tell the two apart.
  EXPECT_EQ(xml_text("<a><Code/></a>", "Code"), "");
  EXPECT_EQ(xml_text("<a></a>", "Code"), std::nullopt);
  // A colon becomes %3A, a slash %2F and a space %20 rather than a plus sign. The characters ~ . _
  // and - stay as they are.
  EXPECT_EQ(percent_encode("arn:aws:iam::1:role/a b~._-"), "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa%20b~._-");
}

// ---------------------------------------------------------------------------
// Which source a configuration resolves to

struct SelectionCase {
  // Goes into the trace of the table test, so a failed expectation says which row it belongs to.
  const char* name;
  // HOME need not be given: the test sets it to the row's scratch directory after copying these
  // values, and would overwrite one set here.
  Env env;                                    // values may hold "{home}"
  // Written before the configuration is loaded. A file a row leaves out does not exist at all,
  // which is how the rows for absent profiles and tokens work.
  std::map<std::string, std::string> files;  // relative to HOME; text may hold "{home}"
  // What the chosen provider says it is (a substring); none: no provider.
  std::optional<std::string> chosen;
  // When set, provide() is run: credentials with this key id ...
  std::optional<std::string> key = {};
  // ... or a failure whose message holds this text.
  std::optional<std::string> error = {};
};

// In the config file a named profile carries the prefix "profile", while default stands bare. The
// two sets of keys differ in each value, so a result shows which section it was read from, and dev
// alone has a session token.
const char* kStaticConfig =
    "[default]\n"
    "region = us-east-1\n"
    "aws_access_key_id = AKIDCONF\n"
    "aws_secret_access_key = conf-secret\n"
    "[profile dev]\n"
    "aws_access_key_id = AKIDDEV\n"
    "aws_secret_access_key = dev-secret\n"
    "aws_session_token = dev-token\n";

// One file with a profile for each way a role can be set up, well or badly; a row picks one
// through AWS_PROFILE. The profile src is referred to here but defined in kRoleCredentials, so
// rows that must resolve it write both files. chained leads to role and on to src, which makes a
// chain of two roles, while loop-a and loop-b point at each other. self names itself but holds
// keys, which ends the chain there instead of forming a loop.
const char* kRoleConfig =
    "[profile role]\n"
    "role_arn = arn:aws:iam::123456789012:role/Deploy\n"
    "source_profile = src\n"
    "role_session_name = quorvel-test\n"
    "external_id = ext-1\n"
    "[profile env-role]\n"
    "role_arn = arn:aws:iam::123456789012:role/FromEnv\n"
    "credential_source = Environment\n"
    "[profile both]\n"
    "role_arn = arn:aws:iam::123456789012:role/Both\n"
    "source_profile = src\n"
    "credential_source = Environment\n"
    "[profile neither]\n"
    "role_arn = arn:aws:iam::123456789012:role/Neither\n"
    "[profile odd-source]\n"
    "role_arn = arn:aws:iam::123456789012:role/Odd\n"
    "credential_source = Laptop\n"
    "[profile ghost-source]\n"
    "role_arn = arn:aws:iam::123456789012:role/Ghost\n"
    "source_profile = ghost\n"
    "[profile loop-a]\n"
    "role_arn = arn:aws:iam::123456789012:role/A\n"
    "source_profile = loop-b\n"
    "[profile loop-b]\n"
    "role_arn = arn:aws:iam::123456789012:role/B\n"
    "source_profile = loop-a\n"
    "[profile self]\n"
    "role_arn = arn:aws:iam::123456789012:role/Self\n"
    "source_profile = self\n"
    "aws_access_key_id = AKIDSELF\n"
    "aws_secret_access_key = self-secret\n"
    "[profile chained]\n"
    "role_arn = arn:aws:iam::123456789012:role/Second\n"
    "source_profile = role\n"
    "[profile empty-source]\n"
    "role_arn = arn:aws:iam::123456789012:role/Empty\n"
    "source_profile = regional\n"
    "[profile regional]\n"
    "region = eu-west-1\n"
    "[profile mfa]\n"
    "role_arn = arn:aws:iam::123456789012:role/Mfa\n"
    "source_profile = src\n"
    "mfa_serial = arn:aws:iam::123456789012:mfa/me\n"
    "[profile ecs-role]\n"
    "role_arn = arn:aws:iam::123456789012:role/Ecs\n"
    "credential_source = EcsContainer\n"
    "[profile imds-role]\n"
    "role_arn = arn:aws:iam::123456789012:role/Imds\n"
    "credential_source = Ec2InstanceMetadata\n"
    "[profile web-source]\n"
    "role_arn = arn:aws:iam::123456789012:role/Web\n"
    "web_identity_token_file = ~/web-token\n"
    "[profile via-web]\n"
    "role_arn = arn:aws:iam::123456789012:role/Outer\n"
    "source_profile = web-source\n";

// The credentials file names its sections without the "profile" prefix. A role in the config file
// reaches src across the two files.
const char* kRoleCredentials =
    "[src]\n"
    "aws_access_key_id = AKIDSRC\n"
    "aws_secret_access_key = src-secret\n";

// The profile sso takes its start URL and region from the sso-session section, whereas sso-legacy
// states them itself. sso-partial leaves out sso_region and sso_role_name, the two settings its
// row expects to be listed as missing, and sso-ghost names a session that has no section.
const char* kSsoConfig =
    "[profile sso]\n"
    "sso_session = corp\n"
    "sso_account_id = 111122223333\n"
    "sso_role_name = Dev\n"
    "[sso-session corp]\n"
    "sso_start_url = https://corp.awsapps.com/start\n"
    "sso_region = eu-west-1\n"
    "[profile sso-legacy]\n"
    "sso_start_url = https://legacy.awsapps.com/start\n"
    "sso_region = us-east-1\n"
    "sso_account_id = 111122223333\n"
    "sso_role_name = Legacy\n"
    "[profile sso-partial]\n"
    "sso_start_url = https://legacy.awsapps.com/start\n"
    "sso_account_id = 111122223333\n"
    "[profile sso-ghost]\n"
    "sso_session = nowhere\n"
    "sso_account_id = 111122223333\n"
    "sso_role_name = Dev\n";

// Holds a command and keys in the same profile so that the result tells which was used: AKIDPROC
// from the command, AKIDCONF from the keys. The single quotes around the JSON keep its double
// quotes intact when the shell splits the line.
const std::string kProcessOk =
    "[default]\n"
    "credential_process = printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"p\"}'\n"
    "aws_access_key_id = AKIDCONF\n"
    "aws_secret_access_key = conf-secret\n";

// Switches off the last resort of the chain. Without it a row with nothing configured would
// resolve to the instance metadata service, and the rows that expect no provider could not be
// written.
const Env kNoImds = {{"AWS_EC2_METADATA_DISABLED", "true"}};

// Values in more replace those of base under the same name. base is a copy, so the shared kNoImds
// stays unchanged from row to row.
Env with(Env base, const Env& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// The rows on precedence fit together as an order. Environment keys beat the profile, a profile's
// role_arn beats the environment's web identity, and that beats keys in the config file. Keys in
// the credentials file beat credential_process, which beats keys in the config file; those beat a
// container endpoint, and that beats instance metadata. Moving a source in the chain should make
// one of these rows fail.
std::vector<SelectionCase> selection_cases() {
  // Members are filled by position: name, environment, files, chosen, key, error. A row that
  // expects a failure puts nullopt in the place of key to reach error. Faulty settings still name
  // a chosen provider, because a source that is set up wrongly must report its fault and not let
  // the chain fall through to a later source. Rows that end at chosen check the selection alone,
  // which keeps sources that would have to call a remote service out of provide().
  return {
      // Environment variables
      {"environment keys", with(kNoImds, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}}),
       {}, "environment variables", "AKIDENV"},
      {"environment keys come before the profile",
       with(kNoImds, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}}),
       {{".aws/config", kStaticConfig}}, "environment variables", "AKIDENV"},
      {"blank environment keys count as unset",
       with(kNoImds, {{"AWS_ACCESS_KEY_ID", " "}, {"AWS_SECRET_ACCESS_KEY", " "}}), {{".aws/config", kStaticConfig}},
       "the profile \"default\" (the AWS config file)", "AKIDCONF"},
      {"a key id without a secret", with(kNoImds, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}), {{".aws/config", kStaticConfig}},
       "environment variables", std::nullopt, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"a secret without a key id is no source", with(kNoImds, {{"AWS_SECRET_ACCESS_KEY", "x"}}), {}, std::nullopt},
      {"a bad AWS_CREDENTIAL_EXPIRATION",
       with(kNoImds, {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_CREDENTIAL_EXPIRATION", "x"}}),
       {}, "environment variables", std::nullopt, "AWS_CREDENTIAL_EXPIRATION"},

      // Profiles with keys and credential_process
      {"the default profile's keys", kNoImds, {{".aws/config", kStaticConfig}},
       "the profile \"default\" (the AWS config file)", "AKIDCONF"},
      {"AWS_PROFILE selects a profile", with(kNoImds, {{"AWS_PROFILE", "dev"}}), {{".aws/config", kStaticConfig}},
       "the profile \"dev\"", "AKIDDEV"},
      {"AWS_PROFILE names a profile that does not exist", with(kNoImds, {{"AWS_PROFILE", "nope"}}),
       {{".aws/config", kStaticConfig}}, "the profile \"nope\"", std::nullopt,
       "AWS_PROFILE names the profile \"nope\", which is in neither"},
      {"no default profile is no source", kNoImds, {{".aws/config", "[profile other]\nregion = us-east-1\n"}},
       std::nullopt},
      {"a profile with only a region is no source", kNoImds, {{".aws/config", "[default]\nregion = us-east-1\n"}},
       std::nullopt},
      {"keys from the credentials file come before credential_process", kNoImds,
       {{".aws/config", kProcessOk}, {".aws/credentials", "[default]\naws_access_key_id = AKIDCREDS\naws_secret_access_key = c\n"}},
       "the profile \"default\" (the AWS credentials file)", "AKIDCREDS"},
      {"credential_process comes before keys in the config file", kNoImds, {{".aws/config", kProcessOk}},
       "the credential_process of the profile \"default\"", "AKIDPROC"},
      {"a key id without a secret in a profile", kNoImds,
       {{".aws/config", "[default]\naws_access_key_id = AKIDHALF\n"}}, "the profile \"default\"", std::nullopt,
       "has aws_access_key_id but no aws_secret_access_key"},
      {"AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE move the files",
       with(kNoImds, {{"AWS_CONFIG_FILE", "{home}/elsewhere/config"},
                      {"AWS_SHARED_CREDENTIALS_FILE", "{home}/elsewhere/credentials"}}),
       {{".aws/config", kStaticConfig},
        {"elsewhere/credentials", "[default]\naws_access_key_id = AKIDMOVED\naws_secret_access_key = m\n"}},
       "the AWS credentials file", "AKIDMOVED"},
      {"a malformed config file is reported when credentials are asked for", kNoImds,
       {{".aws/config", "[default]\nnot a property line\n"}}, "the AWS shared config files", std::nullopt, "config"},
      {"environment keys still work beside a malformed config file",
       with(kNoImds, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}}),
       {{".aws/config", "[default]\nnot a property line\n"}}, "environment variables", "AKIDENV"},

      // Assume role
      {"assume role from a source profile", with(kNoImds, {{"AWS_PROFILE", "role"}}),
       {{".aws/config", kRoleConfig}, {".aws/credentials", kRoleCredentials}},
       "the profile \"role\": assume role arn:aws:iam::123456789012:role/Deploy with the profile \"src\" (the AWS "
       "credentials file)"},
      {"role chaining", with(kNoImds, {{"AWS_PROFILE", "chained"}}),
       {{".aws/config", kRoleConfig}, {".aws/credentials", kRoleCredentials}},
       "the profile \"chained\": assume role arn:aws:iam::123456789012:role/Second with the profile \"role\": assume "
       "role arn:aws:iam::123456789012:role/Deploy with the profile \"src\""},
      {"a profile that is its own source uses its keys", with(kNoImds, {{"AWS_PROFILE", "self"}}),
       {{".aws/config", kRoleConfig}},
       "assume role arn:aws:iam::123456789012:role/Self with the profile \"self\" (the AWS config file)"},
      {"a web identity profile as the source", with(kNoImds, {{"AWS_PROFILE", "via-web"}}),
       {{".aws/config", kRoleConfig}},
       "assume role arn:aws:iam::123456789012:role/Outer with the profile \"web-source\": web identity token "
       "{home}/web-token for arn:aws:iam::123456789012:role/Web"},
      {"credential_source Environment without keys", with(kNoImds, {{"AWS_PROFILE", "env-role"}}),
       {{".aws/config", kRoleConfig}}, "assume role arn:aws:iam::123456789012:role/FromEnv", std::nullopt,
       "the profile \"env-role\" assumes arn:aws:iam::123456789012:role/FromEnv, but credential_source Environment "
       "finds no AWS_ACCESS_KEY_ID"},
      {"the profile's role_arn comes before the environment's web identity",
       with(kNoImds, {{"AWS_PROFILE", "env-role"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/token.jwt"},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789:role/RoleB"}}),
       {{".aws/config", kRoleConfig}, {"token.jwt", "shouldnotbeused"}},
       "assume role arn:aws:iam::123456789012:role/FromEnv", std::nullopt, "credential_source Environment"},
      {"both source_profile and credential_source", with(kNoImds, {{"AWS_PROFILE", "both"}}),
       {{".aws/config", kRoleConfig}}, "the profile \"both\"", std::nullopt,
       "sets both source_profile and credential_source"},
      {"neither source_profile nor credential_source", with(kNoImds, {{"AWS_PROFILE", "neither"}}),
       {{".aws/config", kRoleConfig}}, "the profile \"neither\"", std::nullopt,
       "sets role_arn but neither source_profile nor credential_source"},
      {"an unknown credential_source", with(kNoImds, {{"AWS_PROFILE", "odd-source"}}), {{".aws/config", kRoleConfig}},
       "the profile \"odd-source\"", std::nullopt,
       "its credential_source \"Laptop\" is not one of Environment, Ec2InstanceMetadata, EcsContainer"},
      {"a source profile that does not exist", with(kNoImds, {{"AWS_PROFILE", "ghost-source"}}),
       {{".aws/config", kRoleConfig}}, "the profile \"ghost-source\"", std::nullopt,
       "but its source_profile \"ghost\" does not exist"},
      {"source profiles in a loop", with(kNoImds, {{"AWS_PROFILE", "loop-a"}}), {{".aws/config", kRoleConfig}},
       "the profile \"loop-a\"", std::nullopt,
       "its source_profile settings form a loop: \"loop-a\" -> \"loop-b\" -> \"loop-a\""},
      {"a source profile without credentials", with(kNoImds, {{"AWS_PROFILE", "empty-source"}}),
       {{".aws/config", kRoleConfig}}, "the profile \"empty-source\"", std::nullopt,
       "its source_profile \"regional\" holds no credentials"},
      {"mfa_serial", with(kNoImds, {{"AWS_PROFILE", "mfa"}}),
       {{".aws/config", kRoleConfig}, {".aws/credentials", kRoleCredentials}}, "the profile \"mfa\"", std::nullopt,
       "needs an MFA code (mfa_serial)"},
      {"credential_source EcsContainer without the container variables", with(kNoImds, {{"AWS_PROFILE", "ecs-role"}}),
       {{".aws/config", kRoleConfig}}, "the profile \"ecs-role\"", std::nullopt,
       "credential_source EcsContainer finds neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"},
      {"credential_source Ec2InstanceMetadata with the service disabled",
       with(kNoImds, {{"AWS_PROFILE", "imds-role"}}), {{".aws/config", kRoleConfig}}, "the profile \"imds-role\"",
       std::nullopt, "AWS_EC2_METADATA_DISABLED turns off"},
      {"credential_source EcsContainer with a container endpoint",
       with(kNoImds, {{"AWS_PROFILE", "ecs-role"}, {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}}),
       {{".aws/config", kRoleConfig}},
       "assume role arn:aws:iam::123456789012:role/Ecs with the container credentials endpoint "
       "http://169.254.170.2/v2/creds"},

      // Web identity
      {"web identity from the environment",
       with(kNoImds, {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/token.jwt"},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/test-role"}}),
       {{"token.jwt", "eyJ0eXAi"}},
       "the environment: web identity token {home}/token.jwt for arn:aws:iam::123456789012:role/test-role"},
      {"the environment's web identity comes before the profile's keys",
       with(kNoImds, {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/token.jwt"},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/test-role"}}),
       {{".aws/config", kStaticConfig}}, "the environment: web identity"},
      {"a web identity token without a role", with(kNoImds, {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/token.jwt"}}),
       {}, "web identity", std::nullopt, "names a web identity token file ({home}/token.jwt) but no role to assume"},
      {"a web identity token file that does not exist",
       with(kNoImds, {{"AWS_WEB_IDENTITY_TOKEN_FILE", "{home}/absent.jwt"},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/test-role"}}),
       {}, "web identity", std::nullopt, "the token file {home}/absent.jwt does not exist"},
      {"web identity from the profile", kNoImds,
       {{".aws/config", "[default]\nweb_identity_token_file = ~/tok\nrole_arn = arn:aws:iam::1:role/P\n"}},
       "the profile \"default\": web identity token {home}/tok for arn:aws:iam::1:role/P"},
      {"the environment's role wins over the profile's for web identity",
       with(kNoImds, {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/Env"}}),
       {{".aws/config", "[default]\nweb_identity_token_file = ~/tok\nrole_arn = arn:aws:iam::1:role/P\n"}},
       "web identity token {home}/tok for arn:aws:iam::1:role/Env"},

      // SSO
      {"SSO through an sso-session", with(kNoImds, {{"AWS_PROFILE", "sso"}}), {{".aws/config", kSsoConfig}},
       "the profile \"sso\": SSO role Dev in account 111122223333", std::nullopt,
       "there is no cached SSO token ({home}/.aws/sso/cache/"},
      {"a legacy SSO profile with an expired token", with(kNoImds, {{"AWS_PROFILE", "sso-legacy"}}),
       {{".aws/config", kSsoConfig},
        {".aws/sso/cache/" + sso_cache_file_name("https://legacy.awsapps.com/start"),
         R"({"accessToken":"old","expiresAt":"2021-09-21T04:16:53Z"})"}},
       "SSO role Legacy", std::nullopt,
       "the cached SSO token of the profile \"sso-legacy\" expired at 2021-09-21T04:16:53Z; run `aws sso login "
       "--profile sso-legacy`"},
      {"an unreadable SSO token cache", with(kNoImds, {{"AWS_PROFILE", "sso"}}),
       {{".aws/config", kSsoConfig}, {".aws/sso/cache/" + sso_cache_file_name("corp"), "{"}}, "SSO role Dev",
       std::nullopt, "the cached SSO token is not JSON"},
      {"SSO settings missing", with(kNoImds, {{"AWS_PROFILE", "sso-partial"}}), {{".aws/config", kSsoConfig}},
       "the profile \"sso-partial\"", std::nullopt, "is set up for SSO but lacks sso_region, sso_role_name"},
      {"an sso-session that does not exist", with(kNoImds, {{"AWS_PROFILE", "sso-ghost"}}),
       {{".aws/config", kSsoConfig}}, "the profile \"sso-ghost\"", std::nullopt,
       "names the sso-session \"nowhere\", which does not exist"},

      // Container credentials
      {"container credentials from a relative URI", with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/x"}}),
       {}, "the container credentials endpoint http://169.254.170.2/v2/x"},
      {"the relative URI comes before the full URI",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/x"},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/y"}}),
       {}, "http://169.254.170.2/v2/x"},
      {"container credentials from a full URI",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds"}}), {},
       "the container credentials endpoint http://127.0.0.1:9/creds"},
      {"a full URI to another host is refused",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://metadata.example.com/creds"}}), {},
       "the container credentials endpoint", std::nullopt,
       "names the host \"metadata.example.com\"; container credentials are fetched only from a loopback address"},
      {"a full URI with another scheme is refused",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "ftp://127.0.0.1/creds"}}), {},
       "the container credentials endpoint", std::nullopt, "is not an http or https URL"},
      // A URL the HTTP client could never send is a configuration fault, not
      // a peer that did not answer.
      {"a full URI with an impossible port is refused",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:99999/creds"}}), {},
       "the container credentials endpoint", std::nullopt,
       "AWS_CONTAINER_CREDENTIALS_FULL_URI \"http://127.0.0.1:99999/creds\" has an invalid port"},
      {"a full URI with user info is refused",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://me@127.0.0.1/creds"}}), {},
       "the container credentials endpoint", std::nullopt, "has user info"},
      {"the profile's keys come before container credentials",
       with(kNoImds, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/x"}}), {{".aws/config", kStaticConfig}},
       "the profile \"default\"", "AKIDCONF"},

      // Instance metadata
      {"the instance metadata service when nothing else is configured", {}, {},
       "the EC2 instance metadata service at http://169.254.169.254"},
      {"AWS_EC2_METADATA_DISABLED=false keeps it", {{"AWS_EC2_METADATA_DISABLED", "false"}}, {},
       "the EC2 instance metadata service"},
      {"its endpoint from the environment", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1234/"}}, {},
       "the EC2 instance metadata service at http://127.0.0.1:1234"},
      {"IPv6 mode", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, {},
       "the EC2 instance metadata service at http://[fd00:ec2::254]"},
      {"its endpoint from the profile", {},
       {{".aws/config", "[default]\nec2_metadata_service_endpoint = http://127.0.0.1:4321\n"}},
       "the EC2 instance metadata service at http://127.0.0.1:4321"},
      {"container credentials come before it", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/x"}}, {},
       "the container credentials endpoint"},
  };
}

TEST(AwsChainSelection, Table) {
  // Each row goes through the same stages: lay out its files, load the configuration, compare the
  // provider's description and, where the row asks for it, fetch credentials once.
  for (const auto& c : selection_cases()) {
    SCOPED_TRACE(c.name);
    // A new directory per row, removed at the end of the iteration, so a config file or cached
    // token of one row cannot decide the outcome of another.
    ScratchDir home("select");
    Env env;
    // The directory is not known until now, so {home} is filled in while the environment is
    // copied. The lookup answers from this map alone, which keeps AWS variables set on the test
    // machine from reaching the chain through it.
    for (const auto& [k, v] : c.env) env[k] = fill_home(v, home.path());
    env["HOME"] = home.path();
    // The text of a file is filled in as well as the environment. The table keeps its paths
    // relative to HOME, so they land where the loader looks by default.
    for (const auto& [path, text] : c.files) home.write(path, fill_home(text, home.path()));
    // Loading has to succeed even for the rows with a malformed file or contradictory settings.
    // Their fault is carried by the provider and surfaces when credentials are asked for, so a
    // program that needs no credentials is not stopped by it.
    auto config = load_aws_config(Region::us_east_1(), nullptr, lookup(env));
    ASSERT_TRUE(config.ok()) << config.error().message();
    if (!c.chosen) {
      // The description is evaluated just when the expectation fails, and then the pointer is not
      // null; on success nothing is dereferenced.
      EXPECT_EQ(config->credentials, nullptr) << config->credentials->describe();
      continue;
    }
    ASSERT_NE(config->credentials, nullptr);
    const std::string described = config->credentials->describe();
    // Compared by substring, with {home} filled in here too. This is also where the expansion of a
    // leading tilde shows: ~/web-token in the config file must be described as a path under this
    // row's HOME.
    EXPECT_NE(described.find(fill_home(*c.chosen, home.path())), std::string::npos) << described;
    // For these rows the description is the whole test. Fetching from a role or an endpoint would
    // need a peer that answers.
    if (!c.key && !c.error) continue;
    auto r = provide_now(config->credentials);
    // key is looked at first, so a row that set both key and error would have its error ignored.
    if (c.key) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, *c.key);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
      // Some messages quote a path, such as the absent token file, so the expected text needs the
      // same replacement as the description.
      EXPECT_NE(r.error().message().find(fill_home(*c.error, home.path())), std::string::npos) << r.error().message();
    }
  }
}

TEST(AwsChainSelection, ProfileKeysKeepTheirSessionToken) {
  // The table compares just the key id. This test covers the remaining members of keys read from a
  // profile, with dev because it is the profile that has a session token.
  ScratchDir home;
  home.write(".aws/config", kStaticConfig);
  auto config = load_aws_config(Region::us_east_1(), nullptr,
                                lookup({{"HOME", home.path()}, {"AWS_PROFILE", "dev"}, {"AWS_EC2_METADATA_DISABLED", "1"}}));
  ASSERT_TRUE(config.ok());
  auto r = provide_now(config->credentials);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->secret_access_key, "dev-secret");
  EXPECT_EQ(r->session_token, "dev-token");
  // Keys stated in a profile carry no expiry, and it must stay unset instead of becoming time
  // zero, which would make them look expired.
  EXPECT_EQ(r->expiry, std::nullopt);
}

TEST(AwsChainSelection, EnvironmentKeysWithTokenAndExpiry) {
  // env holds what differs between the rows; the key pair they share is added in the loop.
  struct Case {
    Env env;
    std::optional<std::string> token;
    std::optional<std::uint64_t> expiry;
  };
  // AWS_SECURITY_TOKEN is read when AWS_SESSION_TOKEN is not set, and loses to it when both are. A
  // variable set to an empty text counts as unset and gives no token, not an empty one. The expiry
  // 2099-01-01T00:00:00Z is 47117 days after the start of 1970, and 47117 times 86400 is
  // 4070908800.
  const Case cases[] = {
      {{{"AWS_SESSION_TOKEN", "tok"}}, "tok", std::nullopt},
      {{{"AWS_SECURITY_TOKEN", "legacy"}}, "legacy", std::nullopt},
      {{{"AWS_SESSION_TOKEN", "tok"}, {"AWS_SECURITY_TOKEN", "legacy"}}, "tok", std::nullopt},
      {{{"AWS_SESSION_TOKEN", "tok"}, {"AWS_CREDENTIAL_EXPIRATION", "2099-01-01T00:00:00Z"}}, "tok", 4070908800},
      {{{"AWS_SESSION_TOKEN", ""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // HOME names a directory that is not meant to exist, so no profile adds to the result.
    // Instance metadata is left enabled here, but the environment keys come first and it is not
    // reached.
    Env env = with(c.env, {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "secret"}, {"HOME", "/nonexistent"}});
    auto config = load_aws_config(Region::us_east_1(), nullptr, lookup(env));
    ASSERT_TRUE(config.ok());
    auto r = provide_now(config->credentials);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "AKID");
    EXPECT_EQ(r->secret_access_key, "secret");
    EXPECT_EQ(r->session_token, c.token);
    EXPECT_EQ(r->expiry ? std::optional<std::uint64_t>(r->expiry->secs) : std::nullopt, c.expiry);
  }
}

// ---------------------------------------------------------------------------
// The not-resolved rule: no provider only when no source is configured and
// the instance metadata service is disabled.

TEST(AwsChainNotResolved, OnlyWithoutAnySourceAndWithoutInstanceMetadata) {
  struct Case {
    const char* name;
    Env env;
    // Text of the config file. When it is empty no file is written, so such a row tests a missing
    // file and not an empty one.
    std::string config;
    bool provider;
  };
  // The first rows fix how the switch is read: true in another letter case disables the service,
  // while yes does not. The later rows draw the line between unset and broken. A profile with just
  // a region is no source, but a missing AWS_PROFILE, an unclosed section header, a lone
  // sso_account_id or an unusable container host still yields a provider, so that the user hears
  // of the actual fault.
  const Case cases[] = {
      {"nothing configured, IMDS disabled", {{"AWS_EC2_METADATA_DISABLED", "true"}}, "", false},
      {"the disabled flag in any case", {{"AWS_EC2_METADATA_DISABLED", "True"}}, "", false},
      {"nothing configured, IMDS enabled", {}, "", true},
      {"a flag that is not true leaves IMDS on", {{"AWS_EC2_METADATA_DISABLED", "yes"}}, "", true},
      {"a profile without credentials", {{"AWS_EC2_METADATA_DISABLED", "true"}}, "[default]\nregion = eu-west-1\n",
       false},
      {"a broken source still counts as configured", {{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_PROFILE", "x"}},
       "", true},
      {"a broken config file counts as configured", {{"AWS_EC2_METADATA_DISABLED", "true"}}, "[default\n", true},
      {"an SSO profile counts as configured", {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "[default]\nsso_account_id = 1\n", true},
      {"a container endpoint counts as configured",
       {{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/"}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    if (!c.config.empty()) home.write(".aws/config", c.config);
    Env env = c.env;
    env["HOME"] = home.path();
    // The region passed in must come back unchanged and the endpoints must be present whether or
    // not credentials were resolved.
    auto config = load_aws_config(Region::eu_west_1(), nullptr, lookup(env));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->region, Region::eu_west_1());
    EXPECT_NE(config->endpoints, nullptr);
    // The null pointer and the outcome of credential_provider() are two views of one fact and are
    // checked against the same flag. Code that tests the pointer and code that asks for the
    // provider must not disagree.
    EXPECT_EQ(config->credentials != nullptr, c.provider);
    auto provider = config->credential_provider();
    EXPECT_EQ(provider.ok(), c.provider);
    if (!c.provider) {
      EXPECT_EQ(provider.error().kind(), ErrorKind::Credentials);
      // Compared in full, not by substring: this is the message a user without a configured source
      // gets to read, so a change of wording has to be made here too.
      EXPECT_EQ(provider.error().message(),
                "no credentials provider resolved. The default chain looks at environment variables, the shared "
                "config files, SSO, a credential process, then the EC2 instance metadata service; none of them "
                "answered. `aws sts get-caller-identity` is the cheapest way to see the same failure.");
    }
  }
}

// ---------------------------------------------------------------------------
// credential_process

TEST(AwsChainProcess, RunsTheCommandThroughTheShell) {
  ScratchDir dir("process");
  // Spread over several lines, as a tool might print it, so the parser has to accept blanks and
  // line breaks between the members.
  dir.write("creds.json",
            "{\n  \"Version\": 1,\n  \"AccessKeyId\": \"ASIAPROC\",\n  \"SecretAccessKey\": \"proc-secret\",\n"
            "  \"SessionToken\": \"proc-token\",\n  \"Expiration\": \"2099-01-01T00:00:00Z\"\n}\n");
  // The script finds creds.json beside itself through $0, so it does not depend on the directory
  // the command is started in. It is marked executable because the row runs it by its path,
  // without naming an interpreter.
  dir.write("ok.sh", "#!/bin/sh\ncat \"$(dirname \"$0\")/creds.json\"\n", true);
  // Writes its reason to standard error and leaves with a status of its own. The expected message
  // must hold both, which shows that the two are collected from the same run.
  dir.write("fails.sh", "#!/bin/sh\necho 'token expired, run login' >&2\nexit 3\n", true);
  dir.write("silent.sh", "#!/bin/sh\nexit 4\n", true);
  dir.write("v2.sh", "#!/bin/sh\necho '{\"Version\": 2}'\n", true);
  // Rows with a key share one set of expected values, because each of those commands ends up
  // printing creds.json.
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> key;
    std::string error = {};
  };
  const std::string d = dir.path();
  // The pipeline and the quoted argument work just when a shell interprets the line; splitting it
  // at blanks would break both. In the third row the second sh becomes $0 and the path becomes $1.
  // Status 127 is what a shell returns for a command it cannot find. $$ is the process id of the
  // shell itself, so kill ends that shell, and the report names a signal instead of an exit
  // status. true succeeds without output, which then fails as JSON.
  const Case cases[] = {
      {"a script", d + "/ok.sh", "ASIAPROC"},
      {"a pipeline", "cat '" + d + "/creds.json' | tr -d '\\n'", "ASIAPROC"},
      {"an argument with blanks", "sh -c 'cat \"$1\"' sh '" + d + "/creds.json'", "ASIAPROC"},
      {"a failing command quotes its standard error", d + "/fails.sh", std::nullopt,
       "the credential_process of the profile \"p\" exited with status 3: token expired, run login"},
      {"a failing command without output", d + "/silent.sh", std::nullopt,
       "exited with status 4 and printed nothing on standard error"},
      {"a command that does not exist", d + "/absent.sh", std::nullopt, "exited with status 127"},
      {"killed by a signal", "kill -9 $$", std::nullopt, "was killed by signal 9"},
      {"output of another version", d + "/v2.sh", std::nullopt,
       "printed no usable credentials: the credential_process output has Version 2; only Version 1 is understood"},
      {"no output", "true", std::nullopt, "printed no usable credentials: the credential_process output is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is a label for descriptions and messages; it does not have to be an
    // existing profile.
    auto provider = make_process_provider(c.command, "p");
    // An exact comparison, which also establishes that the description leaves out the command
    // line.
    EXPECT_EQ(provider->describe(), "the credential_process of the profile \"p\"");
    auto r = provide_now(provider);
    if (c.key) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, *c.key);
      EXPECT_EQ(r->secret_access_key, "proc-secret");
      EXPECT_EQ(r->session_token, "proc-token");
      // Checked before the value is read, because dereferencing an empty optional is undefined.
      ASSERT_TRUE(r->expiry.has_value());
      EXPECT_EQ(r->expiry->secs, 4070908800u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

// ---------------------------------------------------------------------------
// The caching wrapper, over a real credential_process that counts its runs.

class CountingProcess {
 public:
  // The script numbers its runs: it appends a line to the file calls and uses the line count as
  // the suffix of the key id, so the third run prints AKID3. A test can thus tell from the
  // credentials alone which run produced them. The line is added before the wait and before the
  // check for failure, so a run that fails is counted too and uses up a number.
  CountingProcess() {
    dir_.write("creds.sh",
               "#!/bin/sh\n"
               "d=\"$(dirname \"$0\")\"\n"
               "echo x >> \"$d/calls\"\n"
               "n=$(wc -l < \"$d/calls\" | tr -d ' ')\n"
               "sleep \"$(cat \"$d/delay\")\"\n"
               "if [ -f \"$d/fail\" ]; then echo refused >&2; exit 1; fi\n"
               "exp=\"$(cat \"$d/expiry\")\"\n"
               "if [ -n \"$exp\" ]; then\n"
               "  printf '{\"Version\":1,\"AccessKeyId\":\"AKID%s\",\"SecretAccessKey\":\"s\",\"Expiration\":\"%s\"}' "
               "\"$n\" \"$exp\"\n"
               "else\n"
               "  printf '{\"Version\":1,\"AccessKeyId\":\"AKID%s\",\"SecretAccessKey\":\"s\"}' \"$n\"\n"
               "fi\n",
               true);
    // The script reads the files delay and expiry on each run, so both have to exist before the
    // first one.
    set_delay("0");
    set_expiry("");
  }
  // The file is replaced, and the script reads it afresh, so a change takes effect with the next
  // run, even for a provider that was made earlier. A fraction such as 0.3 needs a sleep command
  // that accepts one.
  void set_delay(const std::string& secs) { dir_.write("delay", secs); }
  // With an empty text the script leaves out Expiration altogether, and the keys then have no
  // expiry.
  void set_expiry(const std::string& iso) { dir_.write("expiry", iso); }
  // The existence of the file is the switch; its content is not read. Failing runs print "refused"
  // on standard error and exit with status 1.
  void set_failing(bool fail) {
    if (fail) dir_.write("fail", "");
    else fs::remove(dir_.path() + "/fail");
  }
  // Before the first run the file does not exist. The stream then fails to open, the loop body is
  // not entered and the count is 0.
  int calls() const {
    std::ifstream in(dir_.path() + "/calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Providers made here share the directory and so the count of runs. They hold a command that
  // points into it, so this object has to outlive their use: its destructor removes the script.
  std::shared_ptr<CredentialProvider> provider() const { return make_process_provider("sh " + dir_.path() + "/creds.sh", "counting"); }

 private:
  ScratchDir dir_{"cache"};
};

// A clock the test moves by hand. Refresh decisions then depend on stored numbers and not on the
// wall clock, so an expiry in 2009 can lie in the future of a test.
struct TestClock {
  // Shared with the functions handed out by now(), and atomic because the provider may read it on
  // the runtime while the test owns the writing side.
  std::shared_ptr<std::atomic<std::uint64_t>> secs = std::make_shared<std::atomic<std::uint64_t>>(1000);
  CachingCredentialProvider::Now now() const {
    // Copies the shared pointer, not the number. A later store() is therefore seen by a provider
    // that already holds the function, and the function stays valid even after the TestClock is
    // gone.
    return [s = secs] { return UnixTime{s->load(), 0}; };
  }
};

// Asks the provider n times at once and returns the key ids in the order the tasks were started,
// whichever finished first.
rt::Task<std::vector<std::string>> provide_concurrently(std::shared_ptr<CredentialProvider> provider, int n) {
  std::vector<rt::JoinHandle<Result<AwsCredentials>>> handles;
  // The tasks are all started before the first one is joined. Joining inside this loop would run
  // them one after another, and they could not meet in the same refresh. Each gets its own copy of
  // the shared pointer.
  for (int i = 0; i < n; ++i) handles.push_back(rt::spawn(provide_from(provider)));
  std::vector<std::string> keys;
  for (auto& h : handles) {
    auto joining = rt::join(h);
    auto outcome = co_await joining;
    Result<AwsCredentials> r = outcome.take();
    // A failure is turned into text in place of the key id, so the comparison in the test fails
    // and prints the reason.
    keys.push_back(r.ok() ? r->access_key_id : "error: " + r.error().message());
  }
  co_return keys;
}

TEST(AwsChainCache, OneRefreshAtATimeUnderConcurrency) {
  CountingProcess process;
  // Keeps the first run busy for a while, so the other callers arrive while it is under way.
  // Without the delay the first could finish early and the rest be served from the cache, and the
  // test would say little about concurrent refreshes.
  process.set_delay("0.3");
  process.set_expiry("2099-01-01T00:00:00Z");
  TestClock clock;
  auto cached = std::make_shared<CachingCredentialProvider>(process.provider(), clock.now());
  // The wrapper passes on the description of the provider it wraps, which is why the selection
  // tests can read the source through it.
  EXPECT_EQ(cached->describe(), "the credential_process of the profile \"counting\"");
  auto keys = core::block_on(provide_concurrently(cached, 16)).take();
  ASSERT_EQ(keys.size(), 16u);
  // A second run of the command would have handed AKID2 to some of the callers. The count below
  // also rules out a run whose result was thrown away.
  for (const auto& k : keys) EXPECT_EQ(k, "AKID1");
  EXPECT_EQ(process.calls(), 1);
  // Later callers are served from the cache.
  auto again = core::block_on(provide_concurrently(cached, 4)).take();
  for (const auto& k : again) EXPECT_EQ(k, "AKID1");
  EXPECT_EQ(process.calls(), 1);
}

TEST(AwsChainCache, KeysWithoutExpiryAreKeptForGood) {
  CountingProcess process;
  TestClock clock;
  auto cached = std::make_shared<CachingCredentialProvider>(process.provider(), clock.now());
  for (int i = 0; i < 3; ++i) {
    // The clock goes from 1000 to 100001000 and then 200001000, more than three years at a step.
    // An age limit on keys without an expiry would show as a second run.
    clock.secs->store(1000 + static_cast<std::uint64_t>(i) * 100'000'000);
    auto r = provide_now(cached);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "AKID1");
  }
  EXPECT_EQ(process.calls(), 1);
}

TEST(AwsChainCache, RefreshesWithinFiveMinutesOfExpiry) {
  CountingProcess process;
  // The script keeps printing this one time whatever the clock says, so refreshed keys are no
  // fresher than those they replace.
  process.set_expiry("2009-02-13T23:31:30Z");  // 1234567890
  constexpr std::uint64_t kExpiry = 1234567890;
  TestClock clock;
  auto cached = std::make_shared<CachingCredentialProvider>(process.provider(), clock.now());
  // calls is the total since the start, not the number of runs in this step.
  struct Step {
    std::uint64_t now;
    const char* key;
    int calls;
  };
  // Keys count as fresh while more than 300 seconds remain: at 301 they are served from the cache,
  // at exactly 300 a refresh is due. In the last step the new keys have 10 seconds left and are
  // still handed to the caller, but the next request would refresh again.
  const Step steps[] = {
      {kExpiry - 3600, "AKID1", 1},  // first fetch
      {kExpiry - 301, "AKID1", 1},   // still outside the window
      {kExpiry - 300, "AKID2", 2},   // inside it: refreshed
      {kExpiry - 10, "AKID3", 3},    // the new keys expire at the same time: refreshed again
  };
  // The steps share one provider and build on each other, so they depend on their order. The clock
  // must be moved before the request, since the provider reads it then.
  for (const auto& s : steps) {
    clock.secs->store(s.now);
    auto r = provide_now(cached);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, s.key) << s.now;
    EXPECT_EQ(process.calls(), s.calls) << s.now;
  }
  // The same boundary asked of the rule directly, without a process in between. A mistake in the
  // comparison can so be told from one in the wrapper.
  EXPECT_TRUE(credentials_fresh(AwsCredentials{"a", "b", {}, UnixTime{kExpiry, 0}}, UnixTime{kExpiry - 301, 0}));
  EXPECT_FALSE(credentials_fresh(AwsCredentials{"a", "b", {}, UnixTime{kExpiry, 0}}, UnixTime{kExpiry - 300, 0}));
  // Half of the unsigned range is 9223372036854775807 seconds, a time no real clock reaches. Keys
  // without an expiry are still fresh then.
  EXPECT_TRUE(credentials_fresh(AwsCredentials{"a", "b", {}, std::nullopt}, UnixTime{~0ULL >> 1, 0}));
}

TEST(AwsChainCache, AFailedRefreshKeepsUnexpiredKeysAndIsNotCached) {
  CountingProcess process;
  process.set_expiry("2009-02-13T23:31:30Z");
  constexpr std::uint64_t kExpiry = 1234567890;
  TestClock clock;
  clock.secs->store(kExpiry - 3600);
  auto cached = std::make_shared<CachingCredentialProvider>(process.provider(), clock.now());
  // The first fetch happens an hour before expiry, far outside the refresh window, and puts the
  // keys in the cache that the failures below are measured against.
  ASSERT_EQ(provide_now(cached)->access_key_id, "AKID1");

  process.set_failing(true);
  // With 60 seconds left the wrapper does try to refresh, which the count of 2 shows. The attempt
  // fails, and because the old keys still work they are returned in place of the error.
  clock.secs->store(kExpiry - 60);  // due for a refresh, not yet expired
  auto kept = provide_now(cached);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->access_key_id, "AKID1");
  EXPECT_EQ(process.calls(), 2);

  // Expiry itself already counts as expired: at this very second the old keys may no longer stand
  // in, and the caller gets the failure of the process with its standard error.
  clock.secs->store(kExpiry);  // expired: the failure surfaces
  auto failed = provide_now(cached);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("exited with status 1: refused"), std::string::npos);
  EXPECT_EQ(process.calls(), 3);

  // The clock stays where it is, so success can come just from running the command again; a
  // remembered failure would be returned here instead.
  process.set_failing(false);  // the failure was not cached
  auto recovered = provide_now(cached);
  ASSERT_TRUE(recovered.ok()) << recovered.error().message();
  // The runs so far were one success and two failures, so this one is the fourth. Its keys bear an
  // expiry equal to the current time and are returned all the same: the result of a successful
  // refresh goes to the caller without being tested for freshness.
  EXPECT_EQ(recovered->access_key_id, "AKID4");
}

TEST(AwsChainCache, TheChainWrapsItsProvider) {
  ScratchDir home;
  // The environment keys are the simplest source to set up and need no file in the scratch
  // directory.
  auto config = load_aws_config(Region::us_east_1(), nullptr,
                                lookup({{"HOME", home.path()}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
  ASSERT_TRUE(config.ok());
  // The type has to be asked for, because the wrapper repeats the description of its inner
  // provider and looks the same from outside. Without the wrapper each request would go back to
  // its source, running the command or calling the service again.
  EXPECT_NE(std::dynamic_pointer_cast<CachingCredentialProvider>(config->credentials), nullptr);
}

}  // namespace
}  // namespace quorvel::aws
