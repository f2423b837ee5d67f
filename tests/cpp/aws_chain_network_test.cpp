// The credential chain against real HTTP servers on 127.0.0.1: the recorded
// scenarios under testdata/aws-config/default-credential-provider-chain (the
// recorded traffic replayed, the AWS addresses redirected through the
// variables the chain honours), and STS, the SSO portal, container
// credentials and the instance metadata service answering live.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "aws_chain_support.hpp"
#include "aws_test_peer.hpp"
#include "control_fakes.hpp"
#include "edges/aws/credential_chain.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/endpoints.hpp"
#include "edges/aws/provider_http.hpp"
#include "edges/aws/sigv4.hpp"
#include "edges/http/http_client.hpp"
#include "edges/system/runtime_clock.hpp"
#include "testdata.hpp"

namespace quorvel::aws {
namespace {

using namespace testing;
using quorvel::testing::LocalHttpPeer;
namespace json = boost::json;

// Each subdirectory here is one scenario, holding env.json, http-traffic.json, test-case.json and
// an fs directory that stands in for the machine's root. AwsChainScenario::Resolves reads all four
// by these names.
const fs::path kScenarios = quorvel::testing::testdata_dir() / "aws-config" / "default-credential-provider-chain";

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened
// yields an empty string rather than an error; for the scenario files the failure then shows up as
// json::parse throwing on empty input.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests share one HTTP client, built on the first call and kept for the life of the process.
// State that belongs to a single test therefore goes in its clock, environment or peer, not in the
// client.
std::shared_ptr<http::Client> client() {
  static std::shared_ptr<http::Client> shared = edges::make_http_client({});
  return shared;
}

// ---------------------------------------------------------------------------
// Recorded scenarios

struct Exchange {
  std::string method;
  // The absolute URI as recorded. origin_of gives its scheme and host, target_of the part that
  // appears on the request line.
  std::string uri;
  // Holds the first value of a repeated request header. Response headers are kept as a list of
  // pairs instead, so repeated ones are replayed in full.
  std::map<std::string, std::string> request_headers;
  std::string request_body;
  // Stays 0 until a Response event for the same connection fills it in.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string response_body;
};

// Folds a flat list of events into exchanges, ordered by when their requests began. A Request
// event opens an exchange; later Response and Data events find it through their connection id.
// Missing fields and events for a connection with no request throw from at(), which fails the test
// instead of replaying half a recording.
std::vector<Exchange> recorded_exchanges(const json::object& traffic) {
  std::vector<Exchange> out;
  // Stores an index, not a pointer, because push_back on the result may move the exchanges. A
  // second request on the same connection overwrites the entry: if connection 7 carried exchange 0
  // and then sends another request that becomes exchange 2, its later events go to exchange 2.
  std::map<std::int64_t, std::size_t> open;  // connection id -> exchange
  for (const auto& ev : traffic.at("events").as_array()) {
    std::int64_t conn = ev.at("connection_id").to_number<std::int64_t>();
    const json::object& action = ev.at("action").as_object();
    if (auto* r = action.if_contains("Request")) {
      const json::object& req = r->at("request").as_object();
      Exchange x;
      x.method = json::value_to<std::string>(req.at("method"));
      x.uri = json::value_to<std::string>(req.at("uri"));
      for (const auto& [k, v] : req.at("headers").as_object())
        x.request_headers[std::string(k)] = json::value_to<std::string>(v.as_array().at(0));
      // Must come before the push_back: the current size is the index the new exchange is about to
      // get.
      open[conn] = out.size();
      out.push_back(std::move(x));
    } else if (auto* r = action.if_contains("Response")) {
      const json::object& ok = r->at("response").at("Ok").as_object();
      Exchange& x = out.at(open.at(conn));
      x.status = ok.at("status").to_number<int>();
      for (const auto& [k, v] : ok.at("headers").as_object())
        for (const auto& each : v.as_array()) x.response_headers.emplace_back(std::string(k), json::value_to<std::string>(each));
    } else if (auto* d = action.if_contains("Data")) {
      Exchange& x = out.at(open.at(conn));
      // A body may be split over several Data events, so the text is appended to the side that the
      // event's direction names. Just bodies recorded as Utf8 are understood; at() throws on
      // another encoding.
      std::string text = json::value_to<std::string>(d->at("data").at("Utf8"));
      (json::value_to<std::string>(d->at("direction")) == "Request" ? x.request_body : x.response_body) += text;
    }
  }
  return out;
}

std::string origin_of(const std::string& uri) {
  std::size_t slash = uri.find('/', uri.find("://") + 3);
  return uri.substr(0, slash);
}
std::string target_of(const std::string& uri) {
  std::size_t slash = uri.find('/', uri.find("://") + 3);
  // A URI without a path is requested as "/", so that is what the peer will see. A query string
  // stays part of the target.
  return slash == std::string::npos ? "/" : uri.substr(slash);
}

// The value of `key` in a form body.
std::optional<std::string> form_value(const std::string& body, const std::string& key) {
  std::size_t start = 0;
  // The bound includes body.size(), so an empty body or a trailing '&' gives one empty pair that
  // matches nothing. For "a=1&b=2" and key "b", the first pass reads "a=1" and moves start to 4,
  // the second reads "b=2" and returns "2".
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // Matching the key together with "=" keeps a key from matching a longer one that begins with
    // it. The value is returned as sent, still percent-encoded, which is enough for comparing two
    // bodies or testing how a value ends.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// Serves the recorded replies in order and notes every way the requests
// differ from the recording.
class ReplayPeer {
 public:
  // The handler captures this, so the object has to stay where it was built for as long as the
  // peer runs.
  explicit ReplayPeer(std::vector<Exchange> exchanges)
      : exchanges_(std::move(exchanges)), peer_([this](const LocalHttpPeer::Request& r) { return answer(r); }) {}

  std::string url() const { return peer_.url(); }
  // Counts recorded exchanges that were used up. Requests beyond the recording do not raise it but
  // are listed in mismatches(), so a test needs both to know that the traffic was the same.
  std::size_t served() const {
    std::lock_guard lock(mutex_);
    return next_;
  }
  // Returns a copy made under the lock, so the caller can walk it while the peer is still able to
  // answer.
  std::vector<std::string> mismatches() const {
    std::lock_guard lock(mutex_);
    return mismatches_;
  }

 private:
  // Pairs requests with exchanges purely by arrival order. A request that differs still gets the
  // recorded reply, so one run can report several differences instead of stopping at the first.
  LocalHttpPeer::Reply answer(const LocalHttpPeer::Request& r) {
    std::lock_guard lock(mutex_);
    if (next_ >= exchanges_.size()) {
      mismatches_.push_back("unexpected request " + r.method + " " + r.target);
      return {599, {}, "no such exchange"};
    }
    // next_ is advanced before the label is built, so reports count from one: the first request
    // takes exchanges_[0] and is reported as "exchange 1".
    const Exchange& x = exchanges_[next_++];
    const std::string where = "exchange " + std::to_string(next_) + ": ";
    if (r.method != x.method) mismatches_.push_back(where + "method " + r.method + ", recorded " + x.method);
    if (r.target != target_of(x.uri)) mismatches_.push_back(where + "target " + r.target + ", recorded " + x.uri);
    // Compares these headers where the recording has them and skips those it lacks. Other headers,
    // such as the host, legitimately differ once the addresses are redirected to the local peer.
    for (const char* name : {"x-aws-ec2-metadata-token-ttl-seconds", "x-aws-ec2-metadata-token", "accept"}) {
      auto it = x.request_headers.find(name);
      if (it == x.request_headers.end()) continue;
      const std::string* got = r.header(name);
      if (!got || *got != it->second)
        mismatches_.push_back(where + name + " " + (got ? *got : "(absent)") + ", recorded " + it->second);
    }
    if (!x.request_body.empty()) {
      // Compares single form values, not the whole body, so the order of the fields does not
      // matter. A key absent from both bodies compares equal, since form_value returns nullopt for
      // each.
      for (const char* key : {"Action", "Version", "RoleSessionName", "WebIdentityToken"}) {
        if (form_value(r.body, key) != form_value(x.request_body, key))
          mismatches_.push_back(where + "form value " + key + " differs: " + r.body);
      }
      const std::string* type = r.header("content-type");
      if (!type || !type->starts_with("application/x-www-form-urlencoded"))
        mismatches_.push_back(where + "content-type " + (type ? *type : "(absent)"));
    }
    LocalHttpPeer::Reply reply{x.status, {}, x.response_body};
    // These three headers describe how the recorded connection framed its body. The reply here is
    // sent over a new connection, with the body already joined into one string, so repeating them
    // could contradict the actual framing.
    for (const auto& [k, v] : x.response_headers)
      if (k != "content-length" && k != "connection" && k != "transfer-encoding") reply.headers.emplace_back(k, v);
    return reply;
  }

  std::vector<Exchange> exchanges_;
  mutable std::mutex mutex_;
  std::size_t next_ = 0;
  std::vector<std::string> mismatches_;
  // Declared last on purpose. Members are built in declaration order and destroyed in reverse, so
  // the state that answer() uses exists before the peer can call it and outlives the peer.
  LocalHttpPeer peer_;
};

std::vector<std::string> scenario_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kScenarios))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting keeps the order of the test cases the same
  // from one machine to the next.
  std::sort(out.begin(), out.end());
  return out;
}

// The parameter is the name of a scenario directory, which is also used as the suffix of the
// test's name.
class AwsChainScenario : public ::testing::TestWithParam<std::string> {};

// Guards against test data that is absent or incomplete: with fewer directories the parameterised
// suite would simply run fewer cases, and nothing else would report it.
TEST(AwsChainScenarios, HasEveryCase) { EXPECT_GE(scenario_names().size(), 9u); }

// Replays one scenario: load its environment and traffic, point the chain at a ReplayPeer, resolve
// credentials, then compare both the outcome and the requests made. The redirected addresses are
// checked separately against the recorded ones, since the peer itself cannot tell where a request
// was meant to go.
TEST_P(AwsChainScenario, Resolves) {
  const fs::path dir = kScenarios / GetParam();
  const fs::path root = dir / "fs";
  json::object env_json = json::parse(read_file(dir / "env.json")).as_object();
  json::object traffic = json::parse(read_file(dir / "http-traffic.json")).as_object();
  json::object expected = json::parse(read_file(dir / "test-case.json")).as_object().at("result").as_object();

  Env recorded_env;
  for (const auto& [k, v] : env_json) recorded_env[std::string(k)] = json::value_to<std::string>(v);
  std::vector<Exchange> exchanges = recorded_exchanges(traffic);
  // The peer gets its own copy; the local list is still needed below for the recorded origins and
  // the expected number of requests.
  ReplayPeer peer(exchanges);

  // The scenario's file system root stands in for "/"; the AWS addresses
  // are redirected to the peer.
  Env env = recorded_env;
  // Recorded paths are absolute, so prefixing the root is plain concatenation: a HOME of "/home"
  // becomes "<scenario>/fs/home". A scenario without HOME gets the root itself, because operator[]
  // supplies an empty string.
  env["HOME"] = root.string() + recorded_env["HOME"];
  if (auto it = env.find("AWS_WEB_IDENTITY_TOKEN_FILE"); it != env.end()) it->second = root.string() + it->second;
  // A relative URI is joined to a fixed host that a test cannot take over, so it is turned into a
  // full URI on the peer with the same path. The relative variable is removed so that the full one
  // is what the chain has to go by.
  if (auto it = env.find("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); it != env.end()) {
    env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = peer.url() + it->second;
    env.erase(it);
  }
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = peer.url();
  env["AWS_ENDPOINT_URL_STS"] = peer.url();
  Region region = recorded_env.count("AWS_REGION") ? Region::unlisted(recorded_env["AWS_REGION"]) : Region::us_east_1();

  // Without the redirection the chain would have gone where the recording went.
  for (const auto& x : exchanges) {
    // The replay compares paths but not hosts. Here each recorded origin must be one of the three
    // places the chain can contact: the metadata service, the container credentials host, or the
    // STS endpoint of the scenario's region.
    std::string origin = origin_of(x.uri);
    auto sts = regional_endpoint(service_id::kSts, region);
    ASSERT_TRUE(sts.ok());
    EXPECT_TRUE(origin == kImdsIpv4Endpoint || origin == kContainerCredentialsHost || origin == sts->url()) << origin;
  }
  // The rewrite to a full URI hides how the relative one is resolved. So a second chain is loaded
  // with the original variable and asked to describe itself, which must mention the recorded
  // address. It is not asked for credentials, as that would contact the real address.
  if (recorded_env.count("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    Env original = recorded_env;
    original["HOME"] = env["HOME"];
    auto direct = load_aws_config(region, client(), lookup(original));
    ASSERT_TRUE(direct.ok() && direct->credentials);
    EXPECT_NE(direct->credentials->describe().find(exchanges.at(0).uri), std::string::npos)
        << direct->credentials->describe();
  }

  auto config = load_aws_config(region, client(), lookup(env));
  ASSERT_TRUE(config.ok()) << config.error().message();
  if (auto* ok = expected.if_contains("Ok")) {
    const json::object& want = ok->as_object();
    ASSERT_NE(config->credentials, nullptr);
    auto r = provide_now(config->credentials);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, json::value_to<std::string>(want.at("access_key_id")));
    EXPECT_EQ(r->secret_access_key, json::value_to<std::string>(want.at("secret_access_key")));
    if (auto* t = want.if_contains("session_token")) {
      EXPECT_EQ(r->session_token, json::value_to<std::string>(*t));
    } else {
      // A scenario without a session token must give no value at all, which is different from an
      // empty string. The same holds for the expiry below.
      EXPECT_EQ(r->session_token, std::nullopt);
    }
    if (auto* e = want.if_contains("expiry")) {
      ASSERT_TRUE(r->expiry.has_value());
      EXPECT_EQ(r->expiry->secs, e->to_number<std::uint64_t>());
    } else {
      EXPECT_EQ(r->expiry, std::nullopt);
    }
  } else {
    // The text under ErrorContains is not compared; the check is that resolving fails in one of
    // the two ways below.
    ASSERT_TRUE(expected.contains("ErrorContains"));
    // The outcome is a failure: no provider at all, or one that fails.
    if (config->credentials) {
      auto r = provide_now(config->credentials);
      EXPECT_FALSE(r.ok()) << r->access_key_id;
    } else {
      EXPECT_FALSE(config->credential_provider().ok());
    }
  }
  // Catches a chain that stopped early. Requests that were altered or came on top of the recording
  // are caught by the mismatches.
  EXPECT_EQ(peer.served(), exchanges.size());
  for (const auto& m : peer.mismatches()) ADD_FAILURE() << m;
}

// The directory name is used unchanged as the test name, so a new scenario directory needs a
// unique name made of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(AwsChain, AwsChainScenario, ::testing::ValuesIn(scenario_names()),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Live peers

// The signature in `r`'s authorization header, recomputed over the headers it
// names with the given keys.
bool signature_matches(const LocalHttpPeer::Request& r, const AwsCredentials& keys, std::string_view region) {
  const std::string* auth = r.header("authorization");
  const std::string* date = r.header("x-amz-date");
  if (!auth || !date) return false;
  std::size_t sh = auth->find("SignedHeaders=");
  // "SignedHeaders=" is 14 characters long, and the list runs from there to the next comma. For
  // "SignedHeaders=host;x-amz-date, Signature=..." the length works out as 15, giving
  // "host;x-amz-date".
  std::string signed_list = auth->substr(sh + 14, auth->find(',', sh) - sh - 14);
  std::vector<HeaderView> headers;
  for (const auto& [k, v] : r.headers) {
    // These are outputs of signing: sign_headers derives them from the keys and the time passed
    // in. Handing them over as input headers too would present them twice.
    if (k == "authorization" || k == "x-amz-date" || k == "x-amz-security-token") continue;
    // Wrapping both sides in semicolons forces a match on the whole name, so "host" is not found
    // inside a longer name such as "x-host".
    if ((";" + signed_list + ";").find(";" + k + ";") != std::string::npos) headers.push_back({k, v});
  }
  // Rewrites the compact header date into the dashed form that the parser is given.
  // "20240131T120509Z" is cut into 2024, 01, 31T12, 05 and 09Z, and becomes
  // "2024-01-31T12:05:09Z".
  auto t = parse_aws_timestamp(date->substr(0, 4) + "-" + date->substr(4, 2) + "-" + date->substr(6, 5) + ":" +
                               date->substr(11, 2) + ":" + date->substr(13));
  if (!t) return false;
  SignableRequest signable{r.method, r.target, headers, "", r.body, std::nullopt};
  auto out = sign_headers(signable, keys, SigningParams{region, "sts", *t, SignerSettings::standard()});
  if (!out) return false;
  // The whole header value is compared, so the access key, the scope with its region and the list
  // of signed headers must agree as well as the signature.
  for (const auto& h : out->headers)
    if (h.name == "authorization") return h.value == *auth;
  return false;
}

// The secret and token are derived from the key: "ASIAFIRST" comes with "ASIAFIRST-secret" and
// "ASIAFIRST-token". Tests rely on this to know which keys a chained call must be signed with. The
// action names the enclosing elements, so it must match the call being answered.
std::string sts_credentials_xml(const std::string& action, const std::string& key) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + key + "</AccessKeyId><SecretAccessKey>" + key +
         "-secret</SecretAccessKey><SessionToken>" + key + "-token</SessionToken><Expiration>2099-01-01T00:00:00Z"
         "</Expiration></Credentials></" + action + "Result></" + action + "Response>";
}

// A chain on a stepping clock: the providers' pauses between attempts are
// recorded in `clock->sleeps` and take no time.
struct LiveChain {
  ScratchDir home{"live"};
  Env env;
  std::shared_ptr<quorvel::testing::SteppingClock> clock = std::make_shared<quorvel::testing::SteppingClock>();
  LiveChain() {
    // Instance metadata is off by default, so a test whose other sources yield nothing does not go
    // on to a real metadata address. The metadata tests erase this entry.
    env = {{"HOME", home.path()}, {"AWS_EC2_METADATA_DISABLED", "true"}};
    // Starts the fake clock at the real time, so signatures carry a current date and the 2099
    // expiries in the test data lie in the future.
    clock->wall = edges::system_unix_now();
  }
  // Loads the configuration afresh on each call, so files and environment entries must be in place
  // beforehand. A configuration that fails to load, a chain with no provider and a provider that
  // fails all come back as an error in the same Result.
  Result<AwsCredentials> resolve(Region region = Region::us_east_1()) {
    auto config = load_aws_config(region, client(), lookup(env), std::nullopt, clock);
    if (!config) return std::move(config).error();
    auto provider = config->credential_provider();
    if (!provider) return std::move(provider).error();
    return provide_now(*provider);
  }
};

TEST(AwsChainPeers, AssumeRoleIsSignedWithTheSourceKeysAndChains) {
  std::mutex m;
  // The handler records problems here instead of asserting on the spot, and the test reports them
  // at the end. Declared before the peer so that it outlives any handler still running.
  std::vector<std::string> failures;
  LocalHttpPeer sts([&](const LocalHttpPeer::Request& r) -> LocalHttpPeer::Reply {
    std::lock_guard lock(m);
    // The value is still percent-encoded, as in "...role%2FFirst", but its ending is plain text,
    // so ends_with can tell the two roles apart.
    auto role = form_value(r.body, "RoleArn").value_or("");
    // The first role is assumed with the source profile's keys, the second with the first role's.
    AwsCredentials signer = role.ends_with("First") ? AwsCredentials{"AKIDSRC", "src-secret", {}, {}}
                                                    : AwsCredentials{"ASIAFIRST", "ASIAFIRST-secret", "ASIAFIRST-token", {}};
    if (!signature_matches(r, signer, "eu-west-1")) failures.push_back("signature of " + role);
    // signature_matches leaves the security token header out of its input, so its presence and
    // value on the second call are checked separately.
    if (role.ends_with("Second") && (!r.header("x-amz-security-token") || *r.header("x-amz-security-token") != "ASIAFIRST-token"))
      failures.push_back("no session token on the chained call");
    return {200, {{"content-type", "text/xml"}},
            sts_credentials_xml("AssumeRole", role.ends_with("First") ? "ASIAFIRST" : "ASIASECOND")};
  });
  LiveChain chain;
  // The chain runs second -> first -> src: the selected profile names another role as its source,
  // and that one names the plain keys in the credentials file. Resolving it therefore takes two
  // STS calls, in the order first, then second.
  chain.home.write(".aws/config",
                   "[profile first]\nrole_arn = arn:aws:iam::123456789012:role/First\nsource_profile = src\n"
                   "role_session_name = quorvel-test\nexternal_id = ext-1\nduration_seconds = 900\n"
                   "[profile second]\nrole_arn = arn:aws:iam::123456789012:role/Second\nsource_profile = first\n");
  chain.home.write(".aws/credentials", "[src]\naws_access_key_id = AKIDSRC\naws_secret_access_key = src-secret\n");
  chain.env["AWS_PROFILE"] = "second";
  chain.env["AWS_ENDPOINT_URL_STS"] = sts.url();
  auto r = chain.resolve(Region::eu_west_1());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, "ASIASECOND");
  EXPECT_EQ(r->secret_access_key, "ASIASECOND-secret");
  EXPECT_EQ(r->session_token, "ASIASECOND-token");
  // 4070908800 is 2099-01-01T00:00:00Z in Unix seconds, the Expiration written by
  // sts_credentials_xml.
  EXPECT_EQ(r->expiry->secs, 4070908800u);
  auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FFirst"
            "&RoleSessionName=quorvel-test&ExternalId=ext-1&DurationSeconds=900");
  // The second profile sets no role_session_name, so a generated one is sent. Its prefix is fixed
  // and the rest is left open.
  EXPECT_TRUE(form_value(requests[1].body, "RoleSessionName").value_or("").starts_with("quorvel-session-"));
  EXPECT_EQ(*requests[0].header("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(AwsChainPeers, StsFailures) {
  struct Case {
    const char* name;
    // Answered in order, the last one repeating if more requests arrive, so an unexpected extra
    // retry shows up as a wrong count and not as a missing reply.
    std::vector<LocalHttpPeer::Reply> replies;
    std::optional<std::string> key;
    std::string error = {};
    std::size_t requests = 1;
    // The exact waits between attempts, so an empty list also asserts that there was no wait.
    std::vector<Duration> pauses = {};
  };
  const std::string denied =
      "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User: arn:aws:iam::1:user/me is "
      "not authorized to perform: sts:AssumeRole</Message></Error></ErrorResponse>";
  const std::string throttled = "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error></ErrorResponse>";
  // Whether to retry is not decided by the status alone: the denial (403) is final after one
  // request, while throttling arrives as a 400 and is retried because of its code. The waits
  // double, 200 ms then 400 ms, and after the third attempt the last error is reported.
  const Case cases[] = {
      {"a denial is not retried", {{403, {}, denied}}, std::nullopt,
       "the profile \"role\" assumes arn:aws:iam::123456789012:role/R: AssumeRole failed with HTTP 403 "
       "(AccessDenied: User: arn:aws:iam::1:user/me is not authorized to perform: sts:AssumeRole)"},
      {"a service fault is retried", {{503, {}, "busy"}, {200, {}, sts_credentials_xml("AssumeRole", "ASIAOK")}},
       "ASIAOK", "", 2, {Duration::from_millis(200)}},
      {"throttling is retried, then reported", {{400, {}, throttled}, {400, {}, throttled}, {400, {}, throttled}},
       std::nullopt, "AssumeRole failed with HTTP 400 (Throttling: Rate exceeded)", 3,
       {Duration::from_millis(200), Duration::from_millis(400)}},
      {"a reply without credentials", {{200, {}, "<AssumeRoleResponse/>"}}, std::nullopt,
       "the STS reply has no Credentials element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> n{0};
    LocalHttpPeer sts([&](const LocalHttpPeer::Request&) {
      // Atomic because the handler may run on a thread of the peer. With two replies, i is 0 and
      // then 1; a third request would be held at index 1.
      std::size_t i = n++;
      return c.replies.at(std::min(i, c.replies.size() - 1));
    });
    LiveChain chain;
    chain.home.write(".aws/config", "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/R\nsource_profile = src\n"
                                    "[profile src]\naws_access_key_id = AKIDSRC\naws_secret_access_key = s\n");
    chain.env["AWS_PROFILE"] = "role";
    chain.env["AWS_ENDPOINT_URL_STS"] = sts.url();
    auto r = chain.resolve();
    if (c.key) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, *c.key);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(sts.request_count(), c.requests);
    EXPECT_EQ(chain.clock->sleeps, c.pauses);
  }
}

// A request the client refuses to put on the wire fails the same way on every
// attempt: it is refused once, as the configuration's fault, and not retried.
TEST(AwsChainPeers, AnExchangeThatCannotBeSentIsNotRetried) {
  LocalHttpPeer peer([](const LocalHttpPeer::Request&) { return LocalHttpPeer::Reply{200, {}, "{}"}; });
  // The NUL row gives its length explicitly, since a string built from the literal alone would end
  // before the NUL and test nothing.
  const struct {
    const char* name;
    std::string value;
    std::optional<ErrorKind> kind;  // none: answered
  } rows[] = {
      {"a plain value", "v", std::nullopt},
      {"a line break", "v\r\nX-injected: 1", ErrorKind::Credentials},
      {"a NUL byte", std::string("v\0", 2), ErrorKind::Credentials},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto clock = std::make_shared<quorvel::testing::SteppingClock>();
    auto made = http::request_to("GET", peer.url() + "/x");
    ASSERT_TRUE(made.ok());
    http::Request request = std::move(made.value());
    request.headers.push_back({"x-token", r.value});
    // The rows share one peer and its count keeps growing, so each row looks at the difference
    // from here.
    const std::size_t before = peer.request_count();
    auto reply = core::block_on(detail::exchange(client(), *clock, std::move(request), {}, 3, "the peer")).take();
    if (!r.kind) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(peer.request_count(), before + 1);
      continue;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), *r.kind);
    EXPECT_EQ(reply.error().message(), "the peer cannot be asked: invalid value of header x-token");
    // No wait was recorded and the request count is unchanged, so the refusal came before anything
    // was sent and was not followed by another attempt.
    EXPECT_TRUE(clock->sleeps.empty());
    EXPECT_EQ(peer.request_count(), before);
  }
}

TEST(AwsChainPeers, StsUnreachable) {
  std::string url;
  {
    // Starting a peer and destroying it at the end of the block yields an address that was valid a
    // moment ago and now has no listener, so connecting to it fails quickly.
    LocalHttpPeer closed([](const LocalHttpPeer::Request&) { return LocalHttpPeer::Reply{}; });
    url = closed.url();
  }
  LiveChain chain;
  chain.home.write("token", "eyJ");
  chain.env["AWS_WEB_IDENTITY_TOKEN_FILE"] = chain.home.path() + "/token";
  chain.env["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/W";
  chain.env["AWS_ENDPOINT_URL_STS"] = url;
  auto r = chain.resolve();
  ASSERT_FALSE(r.ok());
  // The error stays Retryable although the three attempts are used up: an unreachable service may
  // answer later, unlike a refused configuration, which is reported as Credentials.
  EXPECT_EQ(r.error().kind(), ErrorKind::Retryable);
  EXPECT_NE(r.error().message().find("the environment assumes arn:aws:iam::123456789012:role/W with a web identity: "
                                     "STS at " + url + " did not answer: "),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(chain.clock->sleeps, (std::vector{Duration::from_millis(200), Duration::from_millis(400)}));
}

TEST(AwsChainPeers, WebIdentityFromAProfileIsUnsigned) {
  LocalHttpPeer sts([](const LocalHttpPeer::Request&) {
    return LocalHttpPeer::Reply{200, {}, sts_credentials_xml("AssumeRoleWithWebIdentity", "ASIAWEB")};
  });
  LiveChain chain;
  // The file ends in a newline, yet the expected body ends right after "signature": trailing
  // whitespace must be removed before the token is sent. The path in the profile begins with "~",
  // which has to resolve to this home directory.
  chain.home.write("tokens/web", "header.payload.signature\n");
  chain.home.write(".aws/config", "[default]\nrole_arn = arn:aws:iam::123456789012:role/Web\n"
                                  "web_identity_token_file = ~/tokens/web\nrole_session_name = pod-1\n");
  chain.env["AWS_ENDPOINT_URL_STS"] = sts.url();
  auto r = chain.resolve();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, "ASIAWEB");
  auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 1u);
  // header() gives a null pointer for an absent header. The token itself proves the identity in
  // this call, and the test supplies no keys that could sign it.
  EXPECT_EQ(requests[0].header("authorization"), nullptr);
  EXPECT_EQ(requests[0].body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FWeb"
            "&RoleSessionName=pod-1&WebIdentityToken=header.payload.signature");
}

TEST(AwsChainPeers, SsoPortal) {
  struct Case {
    const char* name;
    bool legacy;
    int status;
    std::string body;
    std::optional<std::string> key;
    std::string error = {};
    // Pasted unescaped into the JSON text, so a row writes "\\r\\n" in C++ to put the JSON escape
    // \r\n in the file. The reader then decodes it to a real line break.
    std::string cached_token = "QVSSO-token";  // as the cache file writes it, in JSON
  };
  const Case cases[] = {
      {"an sso-session profile", false, 200,
       R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"s","sessionToken":"t","expiration":4070908800000}})",
       "ASIASSO"},
      {"a legacy profile", true, 200,
       R"({"roleCredentials":{"accessKeyId":"ASIALEGACY","secretAccessKey":"s","sessionToken":"t","expiration":4070908800000}})",
       "ASIALEGACY"},
      {"a refused token", false, 401, R"({"message":"Session token not found or invalid"})", std::nullopt,
       "with HTTP 401 (UnauthorizedException: {\"message\":\"Session token not found or invalid\"}); the cached SSO "
       "token is no longer valid: run `aws sso login --profile dev` to sign in again"},
      {"a role the token does not grant", false, 403, R"({"message":"No access"})", std::nullopt,
       "the SSO portal answered GetRoleCredentials for the role Developer in account 111122223333 with HTTP 403 "
       "(ForbiddenException: {\"message\":\"No access\"})"},
      // Refused before the portal is asked, and not asked again: the cache
      // file holds it, and only signing in again replaces it.
      {"a cached token with a line break", false, 200, "", std::nullopt,
       "the cached SSO token ({home}/.aws/sso/cache/" + sso_cache_file_name("quorvel") +
           ") holds a line break or a NUL byte, which cannot go in a header; run `aws sso login --profile dev` to "
           "sign in again",
       "QVSSO\\r\\nX-injected: 1"},
      {"a cached token with a NUL byte", false, 200, "", std::nullopt, "holds a line break or a NUL byte",
       "QVSSO\\u0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpPeer portal([&](const LocalHttpPeer::Request&) {
      LocalHttpPeer::Reply reply{c.status, {{"content-type", "application/json"}}, c.body};
      // The error type may carry a suffix after a colon. The expected message has
      // "UnauthorizedException" alone, so the suffix must be cut off.
      if (c.status == 401) reply.headers.emplace_back("x-amzn-ErrorType", "UnauthorizedException:http://internal");
      if (c.status == 403) reply.headers.emplace_back("x-amzn-ErrorType", "ForbiddenException");
      return reply;
    });
    LiveChain chain;
    const std::string start_url = "https://quorvel-test.awsapps.com/start";
    if (c.legacy) {
      chain.home.write(".aws/config", "[profile dev]\nsso_start_url = " + start_url +
                                          "\nsso_region = us-east-2\nsso_account_id = 111122223333\nsso_role_name = Developer\n");
    } else {
      chain.home.write(".aws/config", "[profile dev]\nsso_session = quorvel\nsso_account_id = 111122223333\n"
                                      "sso_role_name = Developer\n[sso-session quorvel]\nsso_start_url = " + start_url +
                                          "\nsso_region = us-east-2\n");
    }
    // The cache file's name is derived from the session name for an sso-session profile and from
    // the start URL for a legacy one. With the wrong input the token would not be found.
    chain.home.write(".aws/sso/cache/" + sso_cache_file_name(c.legacy ? start_url : "quorvel"),
                     R"({"startUrl":")" + start_url + R"(","region":"us-east-2","accessToken":")" + c.cached_token +
                         R"(","expiresAt":"2099-01-01T00:00:00Z"})");
    chain.env["AWS_PROFILE"] = "dev";
    chain.env["AWS_ENDPOINT_URL_SSO"] = portal.url();
    auto r = chain.resolve();
    if (c.key) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, *c.key);
      // The portal states the expiration in milliseconds, 4070908800000, while expiry is kept in
      // seconds, hence a value a thousand times smaller.
      EXPECT_EQ(r->expiry->secs, 4070908800u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(fill_home(c.error, chain.home.path())), std::string::npos)
          << r.error().message();
    }
    auto requests = portal.requests();
    // Rows that replace the default token are those with a character no header can carry. They
    // must end before the portal is contacted, so the checks on the request below are skipped for
    // them.
    if (c.cached_token != "QVSSO-token") {
      EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/federation/credentials?role_name=Developer&account_id=111122223333");
    ASSERT_NE(requests[0].header("x-amz-sso_bearer_token"), nullptr);
    EXPECT_EQ(*requests[0].header("x-amz-sso_bearer_token"), "QVSSO-token");
  }
}

TEST(AwsChainPeers, ContainerCredentials) {
  const std::string body =
      R"({"AccessKeyId":"ASIATASK","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z","AccountId":"1"})";
  struct Case {
    const char* name;
    Env env;                              // values may hold "{home}"
    std::optional<std::string> token_file_text;
    std::optional<std::string> authorization;  // what the peer receives
    bool ok = true;
    std::string error = {};
  };
  // A token file's final newline is dropped, as "from-file\n" is sent as "from-file", while a line
  // break inside the token is refused. The file is read in preference to the variable when both
  // are set.
  const Case cases[] = {
      {"no token", {}, std::nullopt, std::nullopt},
      {"a token", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Basic abc"}}, std::nullopt, "Basic abc"},
      {"a token file wins over the token",
       {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Basic abc"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "{home}/tok"}},
       "from-file\n", "from-file"},
      {"a refused token", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}}, std::nullopt, "wrong", false,
       "answered HTTP 401: {\"code\":\"AccessDeniedException\",\"message\":\"Authorization token is invalid\"}"},
      {"a token file that does not exist", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "{home}/absent"}},
       std::nullopt, std::nullopt, false, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE names {home}/absent, which does not exist"},
      {"a token with a line break", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "{home}/tok"}}, "a\nb",
       std::nullopt, false, "holds a line break"},
      {"a token with a NUL byte", {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "{home}/tok"}}, std::string("a\0b", 3),
       std::nullopt, false, "the container authorization token holds a line break or a NUL byte, which cannot go in a header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpPeer peer([&](const LocalHttpPeer::Request& r) {
      const std::string* auth = r.header("authorization");
      if (auth && *auth == "wrong")
        return LocalHttpPeer::Reply{401, {}, R"({"code":"AccessDeniedException","message":"Authorization token is invalid"})"};
      return LocalHttpPeer::Reply{200, {{"content-type", "application/json"}}, body};
    });
    LiveChain chain;
    // The placeholder can be filled in just here, because the home directory is created anew for
    // each row.
    for (const auto& [k, v] : c.env) chain.env[k] = fill_home(v, chain.home.path());
    if (c.token_file_text) chain.home.write("tok", *c.token_file_text);
    chain.env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = peer.url() + "/v2/credentials/task";
    auto r = chain.resolve();
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, "ASIATASK");
      EXPECT_EQ(r->session_token, "t");
      auto requests = peer.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/v2/credentials/task");
      EXPECT_EQ(*requests[0].header("accept"), "application/json");
      const std::string* auth = requests[0].header("authorization");
      // Turns the pointer into an optional so that an absent header compares equal to nullopt; the
      // row without a token thereby asserts that no authorization header is sent.
      EXPECT_EQ(auth ? std::optional<std::string>(*auth) : std::nullopt, c.authorization);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(fill_home(c.error, chain.home.path())), std::string::npos)
          << r.error().message();
    }
  }
}

// A failed exchange or a 5xx reply is tried again, three attempts in all,
// 100 ms then 200 ms apart; the last reply stands whatever its status.
TEST(AwsChainPeers, ContainerCredentialsRetries) {
  const std::string body =
      R"({"AccessKeyId":"ASIATASK","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the last one repeats
    std::size_t requests;
    std::vector<Duration> pauses;
    std::string error = {};  // empty: the credentials arrive
  };
  const Case cases[] = {
      {"at once", {200}, 1, {}},
      {"after two faults", {500, 503, 200}, 3, {Duration::from_millis(100), Duration::from_millis(200)}},
      {"a client error is final", {404}, 1, {}, "answered HTTP 404"},
      {"faults to the end", {502}, 3, {Duration::from_millis(100), Duration::from_millis(200)}, "answered HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> n{0};
    LocalHttpPeer peer([&](const LocalHttpPeer::Request&) {
      // For {500, 503, 200} the three requests take indexes 0, 1 and 2. For {502} the index is
      // held at 0, so the fault repeats until the client gives up.
      int status = c.statuses.at(std::min<std::size_t>(n++, c.statuses.size() - 1));
      return LocalHttpPeer::Reply{status, {{"content-type", "application/json"}}, status == 200 ? body : "busy"};
    });
    LiveChain chain;
    chain.env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = peer.url() + "/creds";
    auto r = chain.resolve();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, "ASIATASK");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(peer.request_count(), c.requests);
    // The two lists must be equal, so both the number of waits and their lengths are fixed: one
    // fewer than the requests in each row.
    EXPECT_EQ(chain.clock->sleeps, c.pauses);
  }
}

// An instance metadata service whose answers each test shapes.
struct ImdsBehaviour {
  int token_status = 200;
  int role_status = 200;
  // Sent as the answer to the role listing and also part of the path under which the document is
  // served, so both steps follow when it changes.
  std::string role = "quorvel-instance-role";
  std::string document =
      R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z"})";
  bool stalls = false;  // answers nothing until the test lets it go
};

// Holds a stalling service's answers until released, or for at most
// kLongStall: far longer than any client timeout a test sets, so a client
// that gave up in time is the only way a call ends before the release.
constexpr std::chrono::seconds kLongStall{30};
// A one-way gate: once released it stays open, and later waits return at once.
class Stall {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping and after each wake-up, so a release that came
    // earlier is not missed and a spurious wake-up does not open the gate.
    released_cv_.wait_for(lock, kLongStall, [this] { return released_; });
  }
  void release() {
    {
      // The flag is set under the mutex so that a waiter cannot check it, find it false and then
      // sleep through the notification. Calling release() again is harmless.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Models the exchange in its three steps: a PUT for a session token, a GET for the role's name, a
// GET for that role's document. The two GETs must present the token from the first step, so a
// client that skips it gets 401.
LocalHttpPeer::Reply imds_answer(const ImdsBehaviour& b, const LocalHttpPeer::Request& r) {
  if (r.method == "PUT" && r.target == "/latest/api/token") {
    const std::string* ttl = r.header("x-aws-ec2-metadata-token-ttl-seconds");
    // Insists on the exact lifetime in the request, so a missing or different value makes the
    // token step fail with 400.
    if (!ttl || *ttl != "21600") return {400, {}, ""};
    return {b.token_status, {}, b.token_status == 200 ? "QVIMDS-token" : ""};
  }
  const std::string* token = r.header("x-aws-ec2-metadata-token");
  if (!token || *token != "QVIMDS-token") return {401, {}, ""};
  if (r.target == "/latest/meta-data/iam/security-credentials/") return {b.role_status, {}, b.role};
  if (r.target == "/latest/meta-data/iam/security-credentials/" + b.role) return {200, {}, b.document};
  return {404, {}, "Not Found"};
}

TEST(AwsChainPeers, InstanceMetadata) {
  struct Case {
    const char* name;
    ImdsBehaviour behaviour;
    Env env = {};
    std::optional<std::string> key = {};
    std::string error = {};
  };
  // Each variant changes a single setting of a working service, so the expected message can be
  // traced to that one step.
  ImdsBehaviour refused_token;
  refused_token.token_status = 403;
  ImdsBehaviour no_role;
  no_role.role_status = 404;
  ImdsBehaviour failing_document;
  failing_document.document = R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied"})";
  ImdsBehaviour slow;
  slow.stalls = true;
  const Case cases[] = {
      {"the full exchange", {}, {}, "ASIAIMDS"},
      {"a refused token request", refused_token, {}, std::nullopt,
       "answered HTTP 403 when asked for a session token"},
      {"no role attached", no_role, {}, std::nullopt, "says this instance has no IAM role (instance profile) attached"},
      {"a failure code in the document", failing_document, {}, std::nullopt,
       "sent no usable credentials for the role quorvel-instance-role: the credentials document reports Code "
       "AssumeRoleUnauthorizedAccess: denied"},
      {"a service slower than the timeout", slow, {{"AWS_METADATA_SERVICE_TIMEOUT", "0.2"}}, std::nullopt,
       "did not answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the peer because its handler waits on this object, which must outlive the
    // peer's threads.
    Stall stall;
    LocalHttpPeer imds([&](const LocalHttpPeer::Request& r) {
      if (c.behaviour.stalls) stall.wait();
      return imds_answer(c.behaviour, r);
    });
    // Destroyed before the peer, since locals are destroyed in reverse order. A handler still
    // stalled is thus let go before the peer waits for it, also when a failed ASSERT leaves the
    // test early.
    struct LetGo {
      Stall& stall;
      ~LetGo() { stall.release(); }  // before the peer joins its threads
    } let_go{stall};
    LiveChain chain;
    chain.env.erase("AWS_EC2_METADATA_DISABLED");
    // The endpoint is given with a trailing slash to check that joining does not double it:
    // imds_answer compares targets exactly and would not recognise "//latest/api/token".
    chain.env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.url() + "/";
    for (const auto& [k, v] : c.env) chain.env[k] = v;
    // Measured in real time, because the timeout under test runs in the HTTP client and not on the
    // stepping clock.
    auto started = std::chrono::steady_clock::now();
    auto r = chain.resolve();
    if (c.key) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->access_key_id, *c.key);
      // One request for each step: token, role name, document.
      EXPECT_EQ(imds.request_count(), 3u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find("the EC2 instance metadata service at " + imds.url()), std::string::npos)
          << r.error().message();
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    // With a timeout of 0.2 s, the bound of a third of the 30 s stall, 10 s, leaves ample room for
    // a slow machine and still shows that the client did not wait for the release.
    if (c.behaviour.stalls) {
      // Given up on the client's own timeout: no answer came, and long before the stall would have ended.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kLongStall / 3);
    }
  }
}

TEST(AwsChainPeers, InstanceMetadataUnreachable) {
  std::string url;
  {
    LocalHttpPeer closed([](const LocalHttpPeer::Request&) { return LocalHttpPeer::Reply{}; });
    url = closed.url();
  }
  LiveChain chain;
  chain.env.erase("AWS_EC2_METADATA_DISABLED");
  chain.env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = url;
  // Two attempts mean one wait between them. A wait of 100 ms is also where container credentials
  // begin, while STS begins at 200 ms.
  chain.env["AWS_METADATA_SERVICE_NUM_ATTEMPTS"] = "2";
  auto r = chain.resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Retryable);
  EXPECT_NE(r.error().message().find("the EC2 instance metadata service at " + url + " did not answer: "),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(chain.clock->sleeps, std::vector{Duration::from_millis(100)});  // two attempts
}

// Credentials are fetched once and then served from the cache, also by the
// chain's own provider.
TEST(AwsChainPeers, TheChainCachesWhatItFetched) {
  ImdsBehaviour b;
  LocalHttpPeer imds([&](const LocalHttpPeer::Request& r) { return imds_answer(b, r); });
  ScratchDir home;
  // Loads the configuration directly and keeps it, because LiveChain::resolve builds a new one on
  // each call and could not show that the provider remembers its result.
  auto config = load_aws_config(Region::us_east_1(), client(),
                                lookup({{"HOME", home.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}}));
  ASSERT_TRUE(config.ok() && config->credentials);
  for (int i = 0; i < 3; ++i) {
    auto r = provide_now(config->credentials);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIAIMDS");
  }
  // Three requests are one complete exchange. Without the cache the three calls would have made
  // nine.
  EXPECT_EQ(imds.request_count(), 3u);
}

}  // namespace
}  // namespace quorvel::aws
