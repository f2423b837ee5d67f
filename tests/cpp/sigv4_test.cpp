// SigV4 signing and presigning against the signing test suites under
// testdata/sigv4 (every case folder is one parameterised case), plus tables of
// edge cases the suites do not reach.
#include "edges/aws/sigv4.hpp"
#include "testdata.hpp"

#include <gtest/gtest.h>

#include "sanitizers.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace quorvel::aws {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Initialisers in one source file run from top to bottom, so this path is set before anything
// further down uses it.
const fs::path kSigv4Data = quorvel::testing::testdata_dir() / "sigv4";

// A file that cannot be opened reads as an empty string, without an error. Optional expectations
// are therefore guarded with fs::exists; a required one that is absent shows up as a mismatch
// against "". Binary mode keeps line ends as they are, which matters because the bytes are signed.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expected single-value texts: one upstream file keeps a final newline that is
// not part of the value.
std::string read_expected(const fs::path& p) {
  std::string s = read_file(p);
  // Takes off one newline at most, so a text that really ends in a blank line keeps the rest.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7F may
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Only blanks and tabs are cut; a line break at either end would stay and show in a comparison.
  return std::string(s);
}

struct HttpText {
  std::string method;
  std::string target;
  // A list and not a map, because a request may repeat a header name, and both the order and the
  // spelling are kept as read.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "METHOD target [HTTP/1.1]", "Name:value" lines, a blank line, the body.
HttpText parse_http(const std::string& text) {
  HttpText r;
  std::size_t pos = 0;
  // Hands out one line without its newline and moves pos past it. A last line with no newline
  // counts as ended by the end of the text, which leaves pos at size + 1, and the next call
  // returns false.
  auto next_line = [&](std::string& line) {
    if (pos >= text.size()) return false;
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string line;
  next_line(line);
  std::size_t sp = line.find(' ');
  r.method = line.substr(0, sp);
  std::string rest = line.substr(sp + 1);
  // The method ends at the first blank and the version is looked for from the right, so a target
  // may contain blanks itself: "GET /a b HTTP/1.1" gives "/a b". Without a version the rest of the
  // line is the target.
  if (auto h = rest.rfind(" HTTP/"); h != std::string::npos) rest.resize(h);
  r.target = rest;
  while (next_line(line) && !line.empty()) {
    // Splits at the first colon only, so a value such as "example.com:443" stays whole. White
    // space around the value is kept for the signer to deal with.
    std::size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  // pos now stands just past the blank line, and everything after it is the body, newlines
  // included. If the text ended within the headers, pos may be size + 1, where substr would throw,
  // hence the test.
  if (pos < text.size()) r.body = text.substr(pos);
  return r;
}

// Reads fixed columns, so the text must have this exact layout in UTC; separators are not checked.
UnixTime parse_timestamp(std::string_view ts) {  // "2015-08-30T12:36:00Z"
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(ts.substr(at, n))); };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  std::chrono::sys_days day = std::chrono::year{y} / mo / d;
  // Days since 1970 times 86400 plus the time of day. For 2015-08-30T12:36:00Z that is 16677 *
  // 86400 + 45360 = 1440938160. The LL suffix keeps the product in 64 bits.
  auto secs = day.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
  return {static_cast<std::uint64_t>(secs), 0};
}

struct CaseContext {
  AwsCredentials credentials;
  std::string region;
  std::string service;
  UnixTime time;
  SignerSettings settings;
  // Zero means the case gives no expiry; the presigning branch asserts that it is above zero.
  std::uint32_t expires = 0;
  // When set, this stands in for the hash of the body.
  std::optional<std::string> payload_hash;
  bool signature_reproducible = true;
};

// The smithy-rs Lambda case has no context.json; its README gives the inputs.
CaseContext smithy_double_encode_context() {
  CaseContext c;
  c.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, std::nullopt};
  c.region = "us-east-2";
  c.service = "lambda";
  c.time = parse_timestamp("2021-05-11T15:40:45Z");
  c.settings = SignerSettings::standard();
  // Turns off only the comparison with header-signed-request.txt; the canonical request and the
  // string to sign are still compared.
  c.signature_reproducible = false;
  return c;
}

CaseContext load_context(const fs::path& dir) {
  // This applies to every folder without a context.json, so a new case that leaves the file out is
  // signed with the Lambda inputs.
  if (!fs::exists(dir / "context.json")) return smithy_double_encode_context();
  json::object o = json::parse(read_file(dir / "context.json")).as_object();
  CaseContext c;
  const json::object& cr = o.at("credentials").as_object();
  c.credentials.access_key_id = json::value_to<std::string>(cr.at("access_key_id"));
  c.credentials.secret_access_key = json::value_to<std::string>(cr.at("secret_access_key"));
  if (auto* t = cr.if_contains("token")) c.credentials.session_token = json::value_to<std::string>(*t);
  c.region = json::value_to<std::string>(o.at("region"));
  c.service = json::value_to<std::string>(o.at("service"));
  c.time = parse_timestamp(o.at("timestamp").as_string());
  // An absent key takes the fallback, and a value that is not a boolean throws, which fails the
  // case instead of quietly using a default.
  auto flag = [&](const char* key, bool fallback) {
    auto* v = o.if_contains(key);
    return v ? v->as_bool() : fallback;
  };
  c.settings.normalize_path = flag("normalize", true);
  c.settings.double_encode_path = flag("double_uri_encode", true);
  // Either sign_body being true or the mere presence of signed_body_header, whatever its value,
  // asks for the payload hash header.
  c.settings.payload_hash_header = flag("sign_body", false) || o.contains("signed_body_header");
  // The suite states the opposite of the setting, so the flag is negated: with no key the token is
  // signed.
  c.settings.sign_session_token = !flag("omit_session_token", false);
  if (auto* e = o.if_contains("expiration_in_seconds")) c.expires = static_cast<std::uint32_t>(e->to_number<int>());
  if (auto* v = o.if_contains("signed_body_value")) c.payload_hash = json::value_to<std::string>(*v);
  return c;
}

std::vector<std::string> discover_cases() {
  std::vector<std::string> out;
  for (const char* group : {"aws-c-auth", "smithy-rs", "s3-docs"}) {
    fs::path g = kSigv4Data / group;
    // directory_iterator throws on a missing folder, so an absent group is skipped here.
    // FindsEveryCaseFolder notices the loss through its minimum count.
    if (!fs::is_directory(g)) continue;
    for (const auto& e : fs::directory_iterator(g)) {
      if (e.is_directory() && fs::exists(e.path() / "request.txt"))
        out.push_back(fs::relative(e.path(), kSigv4Data).generic_string());
    }
  }
  // Directory order is unspecified. Sorting gives the cases the same order on every run, and
  // generic_string gives them forward slashes on every platform.
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string>& all_cases() {
  // The folders are scanned on the first call only. The count test and the instantiation below
  // then share one list.
  static const std::vector<std::string> cases = discover_cases();
  return cases;
}

using HeaderMultiset = std::vector<std::pair<std::string, std::string>>;

// Works on its own copy. Sorting by name and then value makes the comparison ignore the order of
// the headers, yet a header that is missing, extra or repeated still shows.
HeaderMultiset normalized(HeaderMultiset h) {
  for (auto& [n, v] : h) {
    n = lower(n);
    v = trim(v);
  }
  std::sort(h.begin(), h.end());
  return h;
}

// Breaks a query into sorted pieces so that two queries can be compared whatever their order.
// Empty pieces are dropped: "b=2&&a=1" gives "a=1" and "b=2". Percent-encoding is left alone, so a
// difference in encoding still counts.
std::vector<std::string> split_query(std::string_view q) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The bound includes q.size() so that the last piece is taken; i then becomes size + 1 and the
  // loop ends.
  while (i <= q.size()) {
    std::size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    if (amp > i) out.emplace_back(q.substr(i, amp - i));
    i = amp + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Sigv4Suite : public ::testing::TestWithParam<std::string> {};

// With the test data missing, the parameter list would be empty and MatchesTheSuite would run no
// case at all. This floor makes that a failure.
TEST(Sigv4Suite, FindsEveryCaseFolder) { EXPECT_GE(all_cases().size(), 29u); }

TEST_P(Sigv4Suite, MatchesTheSuite) {
  const fs::path dir = kSigv4Data / GetParam();
  const CaseContext ctx = load_context(dir);
  const HttpText req = parse_http(read_file(dir / "request.txt"));

  std::vector<HeaderView> views;
  for (const auto& [n, v] : req.headers) views.push_back({n, v});
  SignableRequest request{req.method, req.target, views, {}, req.body, std::nullopt};
  if (ctx.payload_hash) request.payload_hash = *ctx.payload_hash;
  // Both signing ways below use the same request and parameters, so a folder may hold expectations
  // for either or both.
  SigningParams params{ctx.region, ctx.service, ctx.time, ctx.settings};

  if (ctx.service == "s3") {
    // The S3 preset is exactly what these cases describe.
    SignerSettings s3 = SignerSettings::s3();
    EXPECT_EQ(s3.double_encode_path, ctx.settings.double_encode_path);
    EXPECT_EQ(s3.normalize_path, ctx.settings.normalize_path);
    if (fs::exists(dir / "header-canonical-request.txt")) {
      // Compared for header signing only; a folder with just presigning files does not have to
      // agree with the preset on this setting.
      EXPECT_EQ(s3.payload_hash_header, ctx.settings.payload_hash_header);
    }
  }

  // Each block below runs only if its files exist. The flag makes a folder with neither of them
  // fail at the end instead of passing without a comparison.
  bool checked_something = false;
  if (fs::exists(dir / "header-canonical-request.txt")) {
    checked_something = true;
    SigningTrace trace;
    auto out = sign_headers(request, ctx.credentials, params, &trace);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Compared in the order the signer derives them: canonical request, string to sign, signature.
    // Each is computed from the one before, so the first mismatch reported shows the step that
    // went wrong.
    EXPECT_EQ(trace.canonical_request, read_expected(dir / "header-canonical-request.txt"));
    EXPECT_EQ(trace.string_to_sign, read_expected(dir / "header-string-to-sign.txt"));
    if (fs::exists(dir / "header-signature.txt")) {
      EXPECT_EQ(out->signature, read_expected(dir / "header-signature.txt"));
    }
    // The signer puts the authorization header last, after the headers that its signature covers.
    std::string authorization = out->headers.back().value;
    EXPECT_EQ(out->headers.back().name, "authorization");
    if (fs::exists(dir / "header-authorization.txt")) {
      std::string compact = authorization;
      // Blanks are removed on both sides, since the texts may differ in the spacing after the
      // commas.
      std::erase(compact, ' ');
      std::string expected = read_expected(dir / "header-authorization.txt");
      std::erase(expected, ' ');
      EXPECT_EQ(compact, expected);
    }
    if (ctx.signature_reproducible && fs::exists(dir / "header-signed-request.txt")) {
      // The request as sent: its own headers plus those the signer added.
      HttpText signed_req = parse_http(read_file(dir / "header-signed-request.txt"));
      HeaderMultiset mine;
      for (const auto& [n, v] : req.headers) {
        std::string ln = lower(n);
        // The signer supplies its own date and authorization. Keeping the ones from the request
        // would list them twice and break the comparison.
        if (ln == "x-amz-date" || ln == "authorization") continue;
        mine.emplace_back(n, v);
      }
      for (const Header& h : out->headers) mine.emplace_back(h.name, h.value);
      EXPECT_EQ(normalized(mine), normalized(signed_req.headers));
      // The signer returns neither target nor body, so these two lines compare the suite's files
      // with each other.
      EXPECT_EQ(req.target, signed_req.target);
      EXPECT_EQ(req.body, signed_req.body);
    }
  }

  if (fs::exists(dir / "query-canonical-request.txt")) {
    checked_something = true;
    // presign refuses an expiry of 0, so a case without one is reported here as a gap in its
    // context.
    ASSERT_GT(ctx.expires, 0u);
    SigningTrace trace;
    auto out = presign(request, ctx.credentials, params, ctx.expires, &trace);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(trace.canonical_request, read_expected(dir / "query-canonical-request.txt"));
    EXPECT_EQ(trace.string_to_sign, read_expected(dir / "query-string-to-sign.txt"));
    EXPECT_EQ(out->signature, read_expected(dir / "query-signature.txt"));
    std::string_view path = req.target;
    // With no question mark, find gives npos and the whole target is the path.
    path = path.substr(0, path.find('?'));
    if (fs::exists(dir / "query-signed-request.txt")) {
      HttpText signed_req = parse_http(read_file(dir / "query-signed-request.txt"));
      std::string_view expected_target = signed_req.target;
      auto q = expected_target.find('?');
      ASSERT_NE(q, std::string_view::npos);
      EXPECT_EQ(expected_target.substr(0, q), path);
      // Only the set of parameters has to agree here; their order may differ from the suite's.
      EXPECT_EQ(split_query(out->query), split_query(expected_target.substr(q + 1)));
      // Presigning puts everything into the query, so the headers of the request must come through
      // unchanged.
      EXPECT_EQ(normalized(req.headers), normalized(signed_req.headers));
    }
    if (fs::exists(dir / "query-signed-url.txt")) {
      std::string host;
      for (const auto& [n, v] : req.headers)
        if (lower(n) == "host") host = trim(v);
      // The full URL is compared byte for byte, so unlike above the order of the query parameters
      // counts too.
      EXPECT_EQ("https://" + host + std::string(path) + "?" + out->query, read_expected(dir / "query-signed-url.txt"));
    }
  }
  EXPECT_TRUE(checked_something) << "no expected output in " << dir;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "s3-docs/x"
// becomes "s3_docs_x". The names must also stay unique: two folders that differ only in
// punctuation would clash.
std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Sigv4, Sigv4Suite, ::testing::ValuesIn(all_cases()), case_name);

// ---------------------------------------------------------------------------

struct PathCase {
  const char* path;
  // Picks the preset: true for the S3 rules, false for the standard ones.
  bool s3;
  const char* expected;
};

TEST(Sigv4CanonicalPath, Table) {
  // The standard rules resolve dot segments, merge repeated slashes and encode what is already
  // encoded, so "%3A" becomes "%253A". The S3 rules leave dots and slashes alone, because they
  // belong to the object key. A percent sign without two hex digits after it is a literal one
  // there: "/k%2" becomes "/k%252". An empty path is "/" under both.
  const PathCase cases[] = {
      {"", false, "/"},
      {"", true, "/"},
      {"/", false, "/"},
      {"/a b", false, "/a%20b"},
      {"/arn%3Aaws%3Alambda", false, "/arn%253Aaws%253Alambda"},
      {"/2025-09-09/dazoduve/vm-01_x.y~z", false, "/2025-09-09/dazoduve/vm-01_x.y~z"},
      {"/a/./b/../c", false, "/a/c"},
      {"/a/./b/../c", true, "/a/./b/../c"},
      {"//a//b//", false, "/a/b/"},
      {"/a/b/..", false, "/a"},
      {"/..", false, "/"},
      {"/../../x", false, "/x"},
      // S3: encoded exactly once, whether the key arrives encoded or raw.
      {"/test$file.text", true, "/test%24file.text"},
      {"/my%20dir/with space", true, "/my%20dir/with%20space"},
      {"/a%2a", true, "/a%2A"},
      {"/%7Euser", true, "/~user"},
      {"/100%", true, "/100%25"},
      {"/100%zz", true, "/100%25zz"},
      {"/k%2", true, "/k%252"},
      {"//lead//trail//", true, "//lead//trail//"},
      {"/\xC3\xA9", true, "/%C3%A9"},
      {"/\xC3\xA9", false, "/%C3%A9"},
  };
  for (const auto& c : cases) {
    SignerSettings s = c.s3 ? SignerSettings::s3() : SignerSettings::standard();
    EXPECT_EQ(canonical_path(c.path, s), c.expected) << c.path << (c.s3 ? " (s3)" : "");
  }
}

TEST(Sigv4CanonicalQuery, Table) {
  // Each key and value is decoded and encoded again, which turns "%2f" into "%2F" and "%7E" into
  // "~". A plus sign is a literal plus and becomes "%2B", not a blank. A piece is split at its
  // first equals sign, so the second one in "x=a=b" is encoded. Pairs with the same key are
  // ordered by value, and order is by byte, so "B" comes before "a".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"a=2&a=1", "a=1&a=2"},
      {"a", "a="},
      {"a=&&b&", "a=&b="},
      {"x=a%2fb", "x=a%2Fb"},
      {"x=a/b", "x=a%2Fb"},
      {"x=a b", "x=a%20b"},
      {"x=%7E", "x=~"},
      {"k=a+b", "k=a%2Bb"},
      {"x=a=b", "x=a%3Db"},
      // Sorted by the encoded key: "a" sorts before "a%5B".
      {"a%5B=1&a=2", "a=2&a%5B=1"},
      {"B=1&a=1", "B=1&a=1"},
      {"nextToken=ab%2Bc%3D&maxItems=5", "maxItems=5&nextToken=ab%2Bc%3D"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(canonical_query(in), expected) << in;
}

TEST(Sigv4AmzDate, Table) {
  // The sub-second part is as large as it can be in each row and must be dropped, not rounded:
  // 1709251199 is the last second of 29 February 2024, and rounding up would show 1 March. The
  // last row is the latest time that fits a four-digit year.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "19700101T000000Z"},
      {1440938160, "20150830T123600Z"},
      {1709251199, "20240229T235959Z"},
      {951782400, "20000229T000000Z"},
      {951868800, "20000301T000000Z"},
      {4102444800ULL, "21000101T000000Z"},
      {253402300799ULL, "99991231T235959Z"},
  };
  for (const auto& [secs, expected] : cases) EXPECT_EQ(amz_date({secs, 999'999'999}), expected) << secs;
}

// ---------------------------------------------------------------------------

const HeaderView kLambdaHeaders[] = {{"content-type", "application/json"}, {"host", "lambda.us-east-1.amazonaws.com"}};
constexpr std::string_view kLambdaBody = R"({"imageName":"base","memorySizeMiB":2048,"tags":{"team":"x"}})";

SignableRequest lambda_request() {
  // The headers and the body live at namespace scope, so a request that merely refers to them
  // stays valid after the return.
  return {"POST", "/2025-09-09/dazoduve?maxItems=5", kLambdaHeaders, {}, kLambdaBody, std::nullopt};
}

// The access key ID is the same throughout, so two signings differ only by the secret, the token
// and the parameters a test picks.
AwsCredentials creds(std::string secret, std::optional<std::string> token = std::nullopt) {
  return {"AKIDEXAMPLE", std::move(secret), std::move(token), std::nullopt};
}

// Signs on a new thread, whose signing-key cache is empty.
std::string fresh_signature(const SignableRequest& r, const AwsCredentials& c, const SigningParams& p) {
  std::string sig;
  // The join comes before the return, so capturing by reference is fine and sig has been written
  // when it is read. A refusal becomes "error", which can never equal a signature of 64 hex
  // digits.
  std::thread([&] {
    auto out = sign_headers(r, c, p);
    sig = out.ok() ? out->signature : "error";
  }).join();
  return sig;
}

TEST(Sigv4KeyCache, CachedKeysGiveTheSameSignaturesAsFreshOnes) {
  // More distinct (secret, date, region, service) combinations than the cache
  // holds, visited twice in an interleaved order.
  const std::string secrets[] = {"secret-one", "secret-two", "secret-three"};
  // The second time is exactly one day later, because the signing key depends on the date and not
  // on the time of day.
  const std::uint64_t days[] = {1440938160, 1440938160 + 86400};
  const char* regions[] = {"us-east-1", "eu-west-1"};
  const char* services[] = {"lambda", "sts"};
  std::map<std::string, std::string> first;
  SignableRequest r = lambda_request();
  // Three secrets, two days, two regions and two services make 24 combinations. The first round
  // checks each against a signer with an empty cache and records it. The second returns to each
  // after all the others, so a key that was evicted and derived again, or one mixed up with
  // another, would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& secret : secrets)
      for (auto day : days)
        for (const char* region : regions)
          for (const char* service : services) {
            SigningParams p{region, service, {day, 0}, {}};
            auto out = sign_headers(r, creds(secret), p);
            ASSERT_TRUE(out.ok());
            std::string key = secret + "|" + std::to_string(day) + "|" + region + "|" + service;
            if (round == 0) {
              EXPECT_EQ(out->signature, fresh_signature(r, creds(secret), p)) << key;
              // emplace reports false for a key already in the map, which would mean that two
              // combinations share a label.
              EXPECT_TRUE(first.emplace(key, out->signature).second);
            } else {
              EXPECT_EQ(out->signature, first.at(key)) << key;
            }
          }
  }
  // Every combination signs differently.
  std::vector<std::string> sigs;
  for (const auto& [k, s] : first) sigs.push_back(s);
  // std::unique finds neighbouring duplicates only, so the signatures are sorted first.
  std::sort(sigs.begin(), sigs.end());
  EXPECT_EQ(std::unique(sigs.begin(), sigs.end()), sigs.end());
}

TEST(Sigv4KeyCache, SameSecretPrefixIsADifferentKey) {
  SigningParams p{"us-east-1", "lambda", {1440938160, 0}, {}};
  // The order matters: "abc" is signed first on this thread, so a cache that compared only a
  // prefix of the secret would hand its key to "abcd". The last check compares with a thread that
  // never saw "abc".
  auto a = sign_headers(lambda_request(), creds("abc"), p);
  auto b = sign_headers(lambda_request(), creds("abcd"), p);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->signature, b->signature);
  EXPECT_EQ(b->signature, fresh_signature(lambda_request(), creds("abcd"), p));
}

TEST(Sigv4Signing, SecretsLongerThanAnHmacBlockAreHashedFirst) {
  SigningParams p{"us-east-1", "lambda", {1440938160, 0}, {}};
  // HMAC-SHA-256 works on blocks of 64 bytes and hashes a longer key down before use; 200
  // characters go well past that.
  std::string long_secret(200, 'k');
  auto a = sign_headers(lambda_request(), creds(long_secret), p);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->signature.size(), 64u);
  EXPECT_EQ(a->signature, fresh_signature(lambda_request(), creds(long_secret), p));
}

TEST(Sigv4Signing, HeaderOutputAndAuthorizationLayout) {
  SigningParams p{"us-east-1", "lambda", {1440938160, 0}, {}};
  SigningTrace trace;
  auto out = sign_headers(lambda_request(), creds("s", "TOKEN/+="), p, &trace);
  ASSERT_TRUE(out.ok());
  // The order is date, token, authorization. The default settings add no payload hash header, so
  // there are three and not four.
  ASSERT_EQ(out->headers.size(), 3u);
  EXPECT_EQ(out->headers[0], (Header{"x-amz-date", "20150830T123600Z"}));
  EXPECT_EQ(out->headers[1], (Header{"x-amz-security-token", "TOKEN/+="}));
  EXPECT_EQ(out->headers[2].name, "authorization");
  // The signed names are in alphabetical order and include the date and token that the signer
  // itself added.
  EXPECT_EQ(out->headers[2].value,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/lambda/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature=" +
                out->signature);
  EXPECT_NE(trace.canonical_request.find("\nmaxItems=5\n"), std::string::npos);
}

TEST(Sigv4Signing, UnsignedSessionTokenIsAttachedButNotSigned) {
  SigningParams with{"us-east-1", "lambda", {1440938160, 0}, {}};
  SigningParams omit = with;
  // The two parameter sets differ in this setting alone, so equal signatures mean that the token
  // had no part in the signing.
  omit.settings.sign_session_token = false;
  auto plain = sign_headers(lambda_request(), creds("s"), with);
  auto omitted = sign_headers(lambda_request(), creds("s", "tok"), omit);
  ASSERT_TRUE(plain.ok() && omitted.ok());
  EXPECT_EQ(omitted->signature, plain->signature);
  EXPECT_EQ(omitted->headers[1], (Header{"x-amz-security-token", "tok"}));

  auto pre_plain = presign(lambda_request(), creds("s"), with, 60);
  auto pre_omit = presign(lambda_request(), creds("s", "a/b"), omit, 60);
  ASSERT_TRUE(pre_plain.ok() && pre_omit.ok());
  EXPECT_EQ(pre_omit->signature, pre_plain->signature);
  // A token left out of the signing is appended after the signature, percent-encoded, so "a/b"
  // arrives as "a%2Fb". A signed one stands among the other parameters, before the signature.
  EXPECT_TRUE(pre_omit->query.ends_with("&X-Amz-Signature=" + pre_omit->signature + "&X-Amz-Security-Token=a%2Fb"));
}

TEST(Sigv4Signing, SignerOwnedHeadersInTheRequestAreReplaced) {
  SigningParams p{"us-east-1", "s3", {1440938160, 0}, SignerSettings::s3()};
  // The first four names differ in case from the ones the signer writes, or carry old values, so
  // matching has to ignore case. User-Agent is here as well: the canonical request must equal that
  // of the clean list, so that header is left unsigned.
  const HeaderView stale[] = {{"Host", "b.s3.amazonaws.com"},
                              {"X-Amz-Date", "19990101T000000Z"},
                              {"Authorization", "old"},
                              {"x-amz-content-sha256", "stale"},
                              {"User-Agent", "quorvel"}};
  const HeaderView clean[] = {{"Host", "b.s3.amazonaws.com"}};
  SignableRequest a{"PUT", "/k", stale, {}, "body", std::nullopt};
  SignableRequest b{"PUT", "/k", clean, {}, "body", std::nullopt};
  SigningTrace ta, tb;
  auto sa = sign_headers(a, creds("s"), p, &ta);
  auto sb = sign_headers(b, creds("s"), p, &tb);
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(ta.canonical_request, tb.canonical_request);
  EXPECT_EQ(sa->signature, sb->signature);
  EXPECT_EQ(sa->headers[1].name, "x-amz-content-sha256");
  // The hash is computed from the actual body; the "stale" value in the request has no effect.
  EXPECT_EQ(sa->headers[1].value, "230d8358dc8e8890b4c58deeb62912ee2f20357ae92a5cc861b98e68fe31acb5");  // "body"
}

TEST(Sigv4Signing, HostFieldStandsInForAMissingHostHeader) {
  SigningParams p{"us-east-1", "bedrock", {1440938160, 0}, {}};
  const HeaderView with_host[] = {{"host", "bedrock.amazonaws.com"}};
  SignableRequest a{"POST", "/?Action=CallWithBearerToken", with_host, {}, {}, std::nullopt};
  // The same request with no headers and the host given in its own field. Both ways must produce
  // the same query, signature included.
  SignableRequest b{"POST", "/?Action=CallWithBearerToken", {}, "bedrock.amazonaws.com", {}, std::nullopt};
  auto pa = presign(a, creds("s", "tok"), p, 43200);
  auto pb = presign(b, creds("s", "tok"), p, 43200);
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_EQ(pa->query, pb->query);
  // The parameters of the request itself come first, and the signer's own follow.
  EXPECT_TRUE(pa->query.starts_with("Action=CallWithBearerToken&X-Amz-Algorithm=AWS4-HMAC-SHA256&"));
  EXPECT_NE(pa->query.find("&X-Amz-Expires=43200&"), std::string::npos);
  EXPECT_NE(pa->query.find("&X-Amz-Security-Token=tok&"), std::string::npos);
}

TEST(Sigv4Signing, RefusedInputs) {
  SigningParams good{"us-east-1", "lambda", {1440938160, 0}, {}};
  // Unrefused, this value would put a second header line into the canonical request.
  const HeaderView crlf[] = {{"host", "h"}, {"x-a", "v\r\nx-b: injected"}};
  const HeaderView bad_name[] = {{"host", "h"}, {"x a", "v"}};
  const HeaderView empty_name[] = {{"host", "h"}, {"", "v"}};
  struct Case {
    const char* what;
    SignableRequest request;
    AwsCredentials credentials;
    SigningParams params;
    ErrorKind kind;
  };
  // The credential scope is joined with slashes, so a region of "us-east-1/x" would shift the
  // fields after it. Line breaks are refused in every part that ends up as a line of the signed
  // text, the caller's payload hash included. The time 253402300800 is the first second of the
  // year 10000, which the date format cannot hold. Missing key parts have an error kind of their
  // own, so a caller can tell them from a malformed request.
  const Case cases[] = {
      {"empty access key", lambda_request(), {"", "s", {}, {}}, good, ErrorKind::Credentials},
      {"empty secret", lambda_request(), {"AKID", "", {}, {}}, good, ErrorKind::Credentials},
      {"empty region", lambda_request(), creds("s"), {"", "lambda", {1, 0}, {}}, ErrorKind::InvalidArg},
      {"empty service", lambda_request(), creds("s"), {"us-east-1", "", {1, 0}, {}}, ErrorKind::InvalidArg},
      {"line break in a value", {"GET", "/", crlf, {}, {}, {}}, creds("s"), good, ErrorKind::InvalidArg},
      {"blank in a name", {"GET", "/", bad_name, {}, {}, {}}, creds("s"), good, ErrorKind::InvalidArg},
      {"empty name", {"GET", "/", empty_name, {}, {}, {}}, creds("s"), good, ErrorKind::InvalidArg},
      {"no host", {"GET", "/", {}, {}, {}, {}}, creds("s"), good, ErrorKind::InvalidArg},
      {"empty method", {"", "/", kLambdaHeaders, {}, {}, {}}, creds("s"), good, ErrorKind::InvalidArg},
      {"blank in the method", {"GET /x", "/", kLambdaHeaders, {}, {}, {}}, creds("s"), good, ErrorKind::InvalidArg},
      {"slash in the region", lambda_request(), creds("s"), {"us-east-1/x", "lambda", {1, 0}, {}}, ErrorKind::InvalidArg},
      {"line break in the service", lambda_request(), creds("s"), {"us-east-1", "s3\n", {1, 0}, {}},
       ErrorKind::InvalidArg},
      {"line break in the payload hash", {"GET", "/", kLambdaHeaders, {}, {}, "UNSIGNED\nX"}, creds("s"), good,
       ErrorKind::InvalidArg},
      {"signing time past 9999", lambda_request(), creds("s"), {"us-east-1", "lambda", {253402300800ULL, 0}, {}},
       ErrorKind::InvalidArg},
  };
  for (const auto& c : cases) {
    auto h = sign_headers(c.request, c.credentials, c.params);
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_EQ(h.error().kind(), c.kind) << c.what;
    // Presigning must refuse the same inputs with the same kind. The expiry of 60 is a valid one,
    // so it cannot be the cause of the refusal.
    auto q = presign(c.request, c.credentials, c.params, 60);
    ASSERT_FALSE(q.ok()) << c.what;
    EXPECT_EQ(q.error().kind(), c.kind) << c.what;
  }
  // The secret never shows in a refusal.
  auto r = sign_headers({"GET", "/", crlf, {}, {}, {}}, creds("SUPERSECRET"), good);
  EXPECT_EQ(r.error().message().find("SUPERSECRET"), std::string::npos);
}

TEST(Sigv4Presign, ExpiryBounds) {
  SigningParams p{"us-east-1", "s3", {1440938160, 0}, SignerSettings::s3()};
  // Both ends are inclusive: one second is the shortest expiry and 604800 seconds, seven days, the
  // longest.
  const std::pair<std::uint32_t, bool> cases[] = {{0, false}, {1, true}, {43200, true}, {604800, true}, {604801, false}};
  for (auto [secs, ok] : cases) {
    auto out = presign(lambda_request(), creds("s"), p, secs);
    EXPECT_EQ(out.ok(), ok) << secs;
    if (!ok) {
      EXPECT_EQ(out.error().kind(), ErrorKind::InvalidArg);
    }
  }
}

// One typical control-plane request (a JSON POST with a session token) signed
// over and over, as a busy client does: every signing after the first comes
// from the cached signing key and gives exactly what a fresh signer gives.
// How fast it signs is measured in bench/sigv4.py.

TEST(Sigv4Repeat, SigningTheSameRequestAgainGivesTheSameHeaders) {
  SigningParams p{"us-east-1", "lambda", {1440938160, 0}, {}};
  AwsCredentials c = creds("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::string(600, 'T'));
  SignableRequest r = lambda_request();
  // Runs on its own thread, so it leaves nothing in the cache of this thread.
  const std::string fresh = fresh_signature(r, c, p);
  auto first = sign_headers(r, c, p);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->signature, fresh);
  for (int i = 0; i < 2000; ++i) {
    auto out = sign_headers(r, c, p);
    // ASSERT stops at the first bad round; EXPECT could repeat the same failure 2000 times.
    ASSERT_TRUE(out.ok()) << i;
    ASSERT_EQ(out->signature, first->signature) << i;
    // The headers hold the date and the token besides the authorization, so a repeated signing
    // must not add, drop or reorder any of them.
    ASSERT_EQ(out->headers, first->headers) << i;
  }
}

// One output signed into again and again, as a caller keeping it warm does:
// each signing leaves exactly the headers a fresh output gets, however many
// the one before it added (a token, the payload hash of the S3 rules, both
// or neither).
TEST(Sigv4Repeat, AnOutputSignedIntoAgainHoldsOnlyTheLastSigning) {
  const SigningParams standard{"us-east-1", "lambda", {1440938160, 0}, {}};
  const SigningParams s3{"us-east-1", "s3", {1440938160, 0}, SignerSettings::s3()};
  struct Step {
    const char* what;
    AwsCredentials credentials;
    SigningParams params;
  };
  // The header count goes 4, 2, 3, 3, 2, 4, so the output has to shrink as well as grow. The two
  // steps with three headers differ in the second one, the payload hash and then the token, so a
  // leftover name would show. The tokens are 5, 40 and 1 characters long, so a short value follows
  // a longer one. The fifth step changes the secret, so its signature cannot be the one from the
  // second.
  const Step steps[] = {
      {"token, S3 rules: four headers", creds("s", "TOKEN"), s3},
      {"neither: two", creds("s"), standard},
      {"S3 rules: three", creds("s"), s3},
      {"token: three", creds("s", std::string(40, 'T')), standard},
      {"neither again: two", creds("t"), standard},
      {"token, S3 rules again: four", creds("s", "T"), s3},
  };
  // Declared outside the loop on purpose: each step writes over what the step before it left
  // behind.
  SigningOutput out;
  for (const Step& step : steps) {
    // sign_headers returns a new output every time, which gives each step something to compare
    // with that has no earlier contents.
    auto fresh = sign_headers(lambda_request(), step.credentials, step.params);
    ASSERT_TRUE(fresh.ok()) << step.what;
    ASSERT_TRUE(sign_headers_into(lambda_request(), step.credentials, step.params, out).ok()) << step.what;
    EXPECT_EQ(out.headers, fresh->headers) << step.what;
    EXPECT_EQ(out.signature, fresh->signature) << step.what;
  }
}

}  // namespace
}  // namespace quorvel::aws
