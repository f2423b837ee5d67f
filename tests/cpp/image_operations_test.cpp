// Image operations against a routed fake transport, a clock whose sleeps
// advance its own time at once, and entropy that counts: the create body
// byte for byte, local refusals with nothing sent, paging, deletes, the wait
// with its diagnosis of failed builds and its detector of builds that were
// never scheduled.
#include "app/control/image_operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"
#include "fill_template.hpp"

namespace quorvel::control {
namespace {

using testing::fill_template;

// ---- Fakes -----------------------------------------------------------------------

struct Sent {
  Method method;
  std::string path;
  // An owned copy, made in send_json, so the record stays valid after the request is gone.
  std::string operation;
  // Stays optional so that a request without a body is distinct from one whose body is empty.
  std::optional<std::string> body;
};

// Answers every request through `route`; records what was sent.
class RoutedTransport final : public ControlTransport {
 public:
  // Tests replace this to script the service. It runs inside send_json, so it can read the fake
  // clock or counters of the test at the moment of the request.
  std::function<Result<ControlResponse>(const ControlRequest&)> route;
  // In order of sending. Tests index into it, so the position of a request is part of what they
  // check.
  std::vector<Sent> sent;

  // Stands in for the network: it completes without suspending on anything, handing back whatever
  // the route decides.
  rt::Task<Result<ControlResponse>> send_json(ControlRequest request) override {
    // Recorded before the route answers, so requests that end in an error status are counted too.
    sent.push_back(Sent{request.method, request.path, std::string(request.operation), request.body});
    co_return route(request);
  }
  // Default credentials satisfy the interface; the fake send_json above does not look at them.
  rt::Task<Result<AwsCredentials>> resolve_credentials() override { co_return AwsCredentials{}; }
};

using FakeClock = testing::SteppingClock;

// Bytes 0, 1, 2, ... across calls, so every draw differs and is predictable.
class CountingEntropy final : public Entropy {
 public:
  // Carries on from one fill to the next, which makes draws distinguishable: the first eight bytes
  // print as 0001020304050607, the next eight as 08090a0b0c0d0e0f. Being one byte wide, it wraps
  // to 0 after 256 bytes.
  std::uint8_t next = 0;
  // Set by a test to make fill fail before it touches the buffer or the counter.
  bool broken = false;
  std::string debug() const override { return "CountingEntropy"; }
  Result<void> fill(std::span<std::uint8_t> buffer) override {
    if (broken) return Error(ErrorKind::Unexpected, "the random pool is unavailable");
    for (auto& b : buffer) b = next++;
    return {};
  }
};

// A 200 reply with the given body, which is passed on unread: malformed JSON is allowed and some
// tests depend on it.
Result<ControlResponse> ok(std::string body) { return ControlResponse{200, std::nullopt, std::move(body)}; }
// Gives a delivered response with an error code, not a failed Result. Turning that code into an
// Error is left to the code under test, so tests using it cover the classification as well.
Result<ControlResponse> status(std::uint16_t code) {
  return ControlResponse{code, std::nullopt, R"({"message":"no"})"};
}

// A fresh client with its fakes. The test and the client share the same transport, clock and
// entropy objects, so a test can change a route or read the sleeps after the client was built.
struct Fixture {
  std::shared_ptr<RoutedTransport> transport = std::make_shared<RoutedTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingEntropy> entropy = std::make_shared<CountingEntropy>();
  // Must stay declared after the three fakes: members are initialised in declaration order, and
  // this one reads them.
  ControlClient client{Region::us_east_1(), transport, clock, entropy, kDefaultAgentPort};

  // The default route marks the test as failed. A test that expects no traffic can therefore leave
  // the route alone, and a stray request is reported with its path.
  Fixture() {
    transport->route = [](const ControlRequest& r) -> Result<ControlResponse> {
      ADD_FAILURE() << "unexpected request " << r.path;
      // ADD_FAILURE does not leave the function, so the caller still needs a reply.
      return status(500);
    };
  }
  // Paths in sending order, for comparing a whole conversation in one expectation.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : transport->sent) out.push_back(s.path);
    return out;
  }
  // Counts by operation name, not path, so pages of one listing add up. The comparison contributes
  // 0 or 1 per request.
  std::size_t count(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& s : transport->sent) n += s.operation == operation;
    return n;
  }
};

// Drives a coroutine to its end so that tests read as plain synchronous code. take() unwraps what
// block_on returns; where T is itself a Result, the operation's own success or failure is still
// inside and is left for the test to judge.
template <class T>
T run(rt::Task<T> task) {
  return core::block_on(std::move(task)).take();
}

// Common prefix of the image paths. The tests append the encoded identifier, version and query to
// it.
const std::string kImages = "/2025-09-09/zarizov-images";

// extra is spliced in as raw JSON just before the closing brace, so it has to begin with a comma.
// The same holds for the two builders that follow.
std::string image_json(std::string_view state, std::string_view extra = "") {
  return std::string(R"({"imageArn":"arn:img","name":"img","state":")") + std::string(state) + R"(","createdAt":1)" +
         std::string(extra) + "}";
}

// The state is fixed at CREATE_FAILED while status can be chosen: they are separate fields, and
// the update test looks at status. The fixed state is also where "version 2 is CREATE_FAILED" in
// the diagnosis test comes from.
std::string version_json(std::string_view version, std::string_view extra = "", std::string_view status = "ACTIVE") {
  return std::string(R"({"baseImageArn":"arn:base","buildRoleArn":"arn:role","codeArtifact":{"uri":"s3://b/k"},)") +
         R"("imageArn":"arn:img","imageVersion":")" + std::string(version) + R"(","state":"CREATE_FAILED","status":")" +
         std::string(status) + R"(","createdAt":1)" + std::string(extra) + "}";
}

// Generation 4 is fixed here and appears again as "(chipset generation 4)" in expected
// descriptions. The imageVersion stays "1" whatever version the path asked for.
std::string build_json(std::string_view id, std::string_view state, std::string_view extra = "") {
  return std::string(R"({"imageArn":"arn:img","imageVersion":"1","buildId":")") + std::string(id) +
         R"(","buildState":")" + std::string(state) +
         R"(","architecture":"ARM_64","chipset":"graviton","chipsetGeneration":"4","createdAt":2)" +
         std::string(extra) + "}";
}

// Builds one listing reply from ready-made JSON items. Without a token the nextToken member is
// left out, which marks the last page. The token is not escaped, so it must not contain quotes;
// page({}, "t") gives {"items":[],"nextToken":"t"}.
std::string page(const std::vector<std::string>& items, std::optional<std::string> token = std::nullopt) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  out += "]";
  if (token) out += R"(,"nextToken":")" + *token + "\"";
  return out + "}";
}

// ---- Create ----------------------------------------------------------------------

constexpr std::string_view kHooks30 =
    R"("hooks":{"port":9000,"zarizovHooks":{"run":"ENABLED","runTimeoutInSeconds":30,"resume":"ENABLED",)"
    R"("resumeTimeoutInSeconds":30,"suspend":"ENABLED","suspendTimeoutInSeconds":30,"terminate":"ENABLED",)"
    R"("terminateTimeoutInSeconds":30},"zarizovImageHooks":{"ready":"ENABLED","readyTimeoutInSeconds":30,)"
    R"("validate":"ENABLED","validateTimeoutInSeconds":30}})";

// Ends in a comma so that the hooks text can follow directly. The expected tails then start with a
// comma of their own and close the object, which is why the cases are written as head + hooks +
// tail.
constexpr std::string_view kDefaultHead =
    R"({"name":"img","baseImageArn":"arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1",)"
    R"("buildRoleArn":"arn:aws:iam::123456789012:role/build","codeArtifact":{"uri":"s3://b/img/artifact.zip"},)"
    R"("cpuConfigurations":[{"architecture":"ARM_64"}],"resources":[{"minimumMemoryInMiB":2048}],)";

// A request with nothing optional set. Cases start from it and change what they are about, so the
// defaults in the expected body come from the request type itself.
ImageBuildRequest base_request() {
  return ImageBuildRequest("img", {}, "s3://b/img/artifact.zip", "arn:aws:iam::123456789012:role/build");
}

// Compares the complete body text, so member order, number format and omitted members are all
// fixed by these cases. The values handed back to the caller are checked afterwards.
TEST(ImageCreate, BodyIsExactForEachOptionCombination) {
  struct Case {
    std::string what;
    std::function<void(ImageBuildRequest&, ControlClient&)> set;
    std::string body;
    std::optional<std::string> stream;
  };
  const std::string head(kDefaultHead), hooks(kHooks30);
  // The random suffixes show the order of the draws. With a stream configured, the stream takes
  // the first eight bytes and the token the next eight, so the token ends in 08090a0b0c0d0e0f.
  // With no stream, a group on its own draws nothing and the token gets 0001020304050607. The tags
  // row is given as b, a and expects a, b, with the quote in the value escaped.
  const Case cases[] = {
      {"defaults", [](auto&, auto&) {}, head + hooks + R"(,"clientToken":"create-img-0001020304050607"})",
       std::nullopt},
      {"group without stream", [](auto& r, auto&) { r.log_group = "/my/group"; },
       head + hooks + R"(,"logging":{"cloudWatch":{"logGroup":"/my/group"}},"clientToken":"create-img-0001020304050607"})",
       std::nullopt},
      {"group and stream",
       [](auto& r, auto&) {
         r.log_group = "g";
         r.log_stream = "s";
       },
       head + hooks +
           R"(,"logging":{"cloudWatch":{"logGroup":"g","logStream":"s/0001020304050607"}},"clientToken":"create-img-08090a0b0c0d0e0f"})",
       std::string("s/0001020304050607")},
      {"tags in key order", [](auto& r, auto&) { r.tags = {{"b", "2"}, {"a", "x\"y"}}; },
       head + hooks + R"(,"tags":{"a":"x\"y","b":"2"},"clientToken":"create-img-0001020304050607"})", std::nullopt},
      {"token scope", [](auto& r, auto&) { r.token_scope = "ci-run"; },
       head + hooks + R"(,"clientToken":"create-ci-run-0001020304050607"})", std::nullopt},
      {"everything",
       [](auto& r, auto& c) {
         // Region and port belong to the client, not the request. The region ends up inside the
         // base image ARN and the port inside the hooks.
         c.region = Region::eu_west_1();
         c.agent_port = 8080;
         // Just the first part reaches the body, as the last segment of the ARN.
         r.base_image = BaseImage{"custom-base", "ref", ""};
         r.base_image_version = "7";
         // Index 0 is the class that is sent as 512 MiB.
         r.size = *cost::SizeClass::from_index(0);
         // One setting fills four timeouts: run, resume, suspend and terminate each become 60. The
         // build hook timeout on the next line does the same for ready and validate.
         r.run_hook_timeout = RunHookTimeout::create(60).value();
         r.build_hook_timeout = BuildHookTimeout::create(3600).value();
         // Sent as "additionalOsCapabilities":["ALL"]; when it is left unset, as in the other
         // cases, the member is absent.
         r.repair_guest_identity = true;
         r.log_group = "g";
         r.log_stream = "s";
         r.tags = {{"k", "v"}};
         // Takes the place of the image name in the client token, giving create-t-... here; the
         // name member of the body is still img.
         r.token_scope = "t";
         r.dockerfile = "FROM x";  // not sent
         r.inherit_workdir = true;  // not sent
       },
       R"({"name":"img","baseImageArn":"arn:aws:lambda:eu-west-1:aws:zarizov-image:custom-base",)"
       R"("baseImageVersion":"7","buildRoleArn":"arn:aws:iam::123456789012:role/build",)"
       R"("codeArtifact":{"uri":"s3://b/img/artifact.zip"},"cpuConfigurations":[{"architecture":"ARM_64"}],)"
       R"("resources":[{"minimumMemoryInMiB":512}],)"
       R"("hooks":{"port":8080,"zarizovHooks":{"run":"ENABLED","runTimeoutInSeconds":60,"resume":"ENABLED",)"
       R"("resumeTimeoutInSeconds":60,"suspend":"ENABLED","suspendTimeoutInSeconds":60,"terminate":"ENABLED",)"
       R"("terminateTimeoutInSeconds":60},"zarizovImageHooks":{"ready":"ENABLED","readyTimeoutInSeconds":3600,)"
       R"("validate":"ENABLED","validateTimeoutInSeconds":3600}},"additionalOsCapabilities":["ALL"],)"
       R"("logging":{"cloudWatch":{"logGroup":"g","logStream":"s/0001020304050607"}},"tags":{"k":"v"},)"
       R"("clientToken":"create-t-08090a0b0c0d0e0f"})",
       std::string("s/0001020304050607")},
  };
  for (const auto& c : cases) {
    // A new fixture per case restarts the entropy at 0. Sharing one would make the expected
    // suffixes depend on the order of the cases.
    Fixture f;
    ImageBuildRequest request = base_request();
    c.set(request, f.client);
    f.transport->route = [](const ControlRequest&) {
      return ok(R"({"imageArn":"arn:img","name":"img","state":"CREATING","imageVersion":"1"})");
    };
    // The null third argument means that no guard is consulted before the create.
    auto created = run(create_zarizov_image(f.client, request, nullptr));
    ASSERT_TRUE(created.ok()) << c.what << ": " << created.error().message();
    ASSERT_EQ(f.transport->sent.size(), 1u) << c.what;
    const Sent& s = f.transport->sent[0];
    EXPECT_EQ(s.method, Method::Post);
    EXPECT_EQ(s.path, kImages);
    EXPECT_EQ(s.operation, "CreateZarizovImage");
    // Compares an optional with a string, so a request without a body fails here too.
    EXPECT_EQ(s.body, c.body) << c.what;

    EXPECT_EQ(created->identifier, "arn:img");
    EXPECT_EQ(created->name, "img");
    EXPECT_EQ(created->state, "CREATING");
    EXPECT_EQ(created->version, "1");
    // The reply above has no size, log group or stream. These three come from the request, and the
    // stream has to be the suffixed name that was sent, since that is where the logs are found.
    EXPECT_EQ(created->size, request.size);
    EXPECT_EQ(created->log_group, request.log_group) << c.what;
    EXPECT_EQ(created->log_stream, c.stream) << c.what;
  }
}

// The same request object is sent twice. A token that repeated would make the second create a
// replay of the first, so both suffixes must be drawn per call and not stored in the request.
TEST(ImageCreate, EveryCallSendsAFreshTokenAndStream) {
  Fixture f;
  ImageBuildRequest request = base_request();
  request.log_group = "g";
  request.log_stream = "s";
  f.transport->route = [](const ControlRequest&) {
    // The reply is a positional array here and an object in the test above; both forms must decode
    // to the same fields.
    return ok(R"(["arn:img","img","CREATING","1"])");
  };
  auto first = run(create_zarizov_image(f.client, request, nullptr));
  auto second = run(create_zarizov_image(f.client, request, nullptr));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(f.transport->sent.size(), 2u);
  EXPECT_NE(f.transport->sent[0].body, f.transport->sent[1].body);
  EXPECT_NE(first->log_stream, second->log_stream);
  // Each call draws 16 bytes, stream first. The second call therefore uses 10 to 17 (hex) for its
  // stream and 18 to 1f for its token.
  EXPECT_NE(f.transport->sent[1].body->find(R"("clientToken":"create-img-18191a1b1c1d1e1f")"), std::string::npos);
}

// Two ways for a create to stop before the network: the caller's guard says no, or no token can be
// drawn.
TEST(ImageCreate, RefusalsSendNothing) {
  {
    Fixture f;
    // Shows that the guard really ran, so the refusal below cannot be credited to some earlier
    // check.
    bool guarded = false;
    // The guard receives the client and the request as they stand. Its error has to come back to
    // the caller with kind and message unchanged.
    auto guard = [&guarded](const ControlClient& c, const ImageBuildRequest& r) -> Result<void> {
      guarded = true;
      EXPECT_EQ(c.agent_port, kDefaultAgentPort);
      EXPECT_EQ(r.name, "img");
      return Error(ErrorKind::Precondition, "the Dockerfile has no CMD");
    };
    auto created = run(create_zarizov_image(f.client, base_request(), guard));
    EXPECT_TRUE(guarded);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind(), ErrorKind::Precondition);
    EXPECT_EQ(created.error().message(), "the Dockerfile has no CMD");
    EXPECT_TRUE(f.transport->sent.empty());
  }
  {
    Fixture f;
    // A client token needs random bytes. When they cannot be had, the create must fail with the
    // entropy source's error kind; sending a body with a missing or fixed token would risk a
    // replay.
    f.entropy->broken = true;
    auto created = run(create_zarizov_image(f.client, base_request(), nullptr));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind(), ErrorKind::Unexpected);
    EXPECT_TRUE(f.transport->sent.empty());
  }
}

// A 409 could tempt the create into looking up the existing image. The request count of 1 pins
// down that it reports the refusal and leaves any lookup to its caller.
TEST(ImageCreate, ServiceRefusalIsReturnedAsClassifiedWithoutALookup) {
  Fixture f;
  f.transport->route = [](const ControlRequest&) { return status(409); };
  auto created = run(create_zarizov_image(f.client, base_request(), nullptr));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), ErrorKind::Platform);
  // The status survives classification, so callers can still tell a conflict from other Platform
  // errors.
  EXPECT_EQ(created.error().http_status(), 409);
  EXPECT_EQ(f.transport->sent.size(), 1u);
}

// ---- Local refusals --------------------------------------------------------------

constexpr std::string_view kIdentifierEmpty =
    "imageIdentifier is empty, but the identifier shapes require at least 1 character (service model 2025-09-09). "
    "An empty identifier is not refused as a blank field \u2014 most of these are URI parameters, so it collapses "
    "the path onto the collection: `/dazoduve/` is the listing rather than one VM, and a request that addresses the "
    "wrong resource can succeed.";
// The lengths are written into the text, so this message fits long_id below and no other length:
// 257 against the limit of 256.
constexpr std::string_view kIdentifierLong =
    "imageIdentifier is 257 characters, over the 256 the ZarizovIdentifier and ZarizovImageIdentifier shapes allow "
    "(service model 2025-09-09). Note the model disagrees with itself here: ZarizovImageArn permits 2048, and that "
    "is the shape the service answers with on GetZarizov's imageArn \u2014 so if this value came back from a "
    "response rather than being chosen here, it is a service-side inconsistency worth reporting rather than a "
    "length to shorten.";
// Unlike the templates of the shape tests, the model date is written in here, leaving the member
// name as the one slot.
constexpr std::string_view kNonBlankEmpty =
    "{} is empty, but the NonBlankString shape requires at least 1 character (service model 2025-09-09). The "
    "shape's own documentation reads 'a string which is not empty or blank (only whitespace)'.";
// Slots: the member, its quoted value, then the first whitespace character in quotes.
constexpr std::string_view kNonBlankBlank =
    "{} {} contains whitespace ({}), which the NonBlankString pattern \"[^\\\\s]+\" forbids anywhere in the value "
    "(service model 2025-09-09). A URI pasted from a console carries a trailing newline and looks fine; this is "
    "that.";

// Takes bad input through each public operation in the table instead of through the checks
// themselves. It shows that an operation calls the right check, under the right member name,
// before it sends anything.
TEST(ImageLocalChecks, RefusalsNameTheMemberAndSendNothing) {
  const std::string long_id(257, 'a');
  struct Case {
    std::string what;
    // Returns a bare Error so that operations with different result types can share one table.
    std::function<Error(const ControlClient&)> call;
    std::string message;  // empty: only the prefix below is checked
    // Used where the full text is not repeated here. Each row fills either this or message, and
    // the loop skips the empty one.
    std::string prefix;
  };
  auto failure = [](auto task) {
    auto r = run(std::move(task));
    EXPECT_FALSE(r.ok());
    return r.ok() ? Error(ErrorKind::Unexpected, "succeeded") : std::move(r).error();
  };
  // The rows also settle the order of checks: with identifier, version and build id all empty, the
  // identifier is reported. Versions are held to different shapes, NonBlankString when reading
  // builds and Version when updating. ".." has a legal length and is still refused, because as a
  // path segment it would climb to another resource.
  const Case cases[] = {
      {"get, empty", [&](auto& c) { return failure(get_zarizov_image(c, "")); }, std::string(kIdentifierEmpty), ""},
      {"get, 257", [&](auto& c) { return failure(get_zarizov_image(c, long_id)); }, std::string(kIdentifierLong), ""},
      {"versions", [&](auto& c) { return failure(list_zarizov_image_versions(c, "")); },
       std::string(kIdentifierEmpty), ""},
      {"builds, identifier", [&](auto& c) { return failure(list_zarizov_image_builds(c, long_id, "1")); },
       std::string(kIdentifierLong), ""},
      {"builds, version", [&](auto& c) { return failure(list_zarizov_image_builds(c, "img", "")); },
       fill_template(kNonBlankEmpty, {"imageVersion"}), ""},
      {"get build, version", [&](auto& c) { return failure(get_zarizov_image_build(c, "img", "1\n", "b")); },
       fill_template(kNonBlankBlank, {"imageVersion", "\"1\\n\"", "\"\\n\""}), ""},
      {"get build, build id", [&](auto& c) { return failure(get_zarizov_image_build(c, "img", "1", "b 1")); },
       fill_template(kNonBlankBlank, {"buildId", "\"b 1\"", "\" \""}), ""},
      {"get build, identifier first", [&](auto& c) { return failure(get_zarizov_image_build(c, "", "", "")); },
       std::string(kIdentifierEmpty), ""},
      {"find by name", [&](auto& c) { return failure(find_image_by_name(c, "")); },
       fill_template(kNonBlankEmpty, {"nameFilter"}), ""},
      {"update, identifier",
       [&](auto& c) { return failure(update_zarizov_image_version(c, "", "1", ImageVersionStatus::Active)); },
       std::string(kIdentifierEmpty), ""},
      {"update, version",
       [&](auto& c) { return failure(update_zarizov_image_version(c, "img", "1 0", ImageVersionStatus::Active)); },
       "", "imageVersion \"1 0\" contains whitespace (\" \"), which the Version pattern"},
      {"wait",
       [&](auto& c) { return failure(wait_for_image_build(c, "", {}, cost::SizeClass::default_class())); },
       std::string(kIdentifierEmpty), ""},
      {"single delete", [&](auto& c) { return failure(delete_zarizov_image_once(c, long_id)); },
       std::string(kIdentifierLong), ""},
      {"dot segment", [&](auto& c) { return failure(get_zarizov_image(c, "..")); }, "",
       "the image name or ARN \"..\" is not an identifier"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error e = c.call(f.client);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArg) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
    if (!c.prefix.empty()) {
      // rfind with start position 0 can match only at the very beginning, which makes it a
      // starts-with test.
      EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << c.what << ": " << e.message();
    }
    // Checking locally has a point only if it comes before the request, so the transport must have
    // seen nothing.
    EXPECT_TRUE(f.transport->sent.empty()) << c.what;
  }
}

// ---- Listings --------------------------------------------------------------------

TEST(ImageListings, PagesAreFollowedAndAppendedInReplyOrder) {
  Fixture f;
  // Keyed by the full path, so a wrongly encoded token finds no page. "t+1" has to travel as
  // t%2B1, because a bare plus in a query can be read as a space.
  std::map<std::string, std::string> pages = {
      {kImages, page({R"(["arn:1","a","CREATED"])", R"(["arn:2","b","CREATING"])"}, "t+1")},
      {kImages + "?nextToken=t%2B1", page({R"(["arn:1","a","CREATED"])"}, "t2")},
      {kImages + "?nextToken=t2", page({R"({"imageArn":"arn:3","name":"c","state":"FAILED"})"})},
  };
  // at() throws on an unknown path, so a request outside the script cannot pass unnoticed.
  f.transport->route = [&pages](const ControlRequest& r) { return ok(pages.at(r.path)); };
  auto listed = run(list_zarizov_images(f.client));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> arns;
  for (const auto& item : *listed) arns.push_back(item.imageArn);
  // A repeated item is kept where each page put it: image listings append.
  EXPECT_EQ(arns, (std::vector<std::string>{"arn:1", "arn:2", "arn:1", "arn:3"}));
  // Three requests, each carrying the token of the reply before it; the reply without a token ends
  // the listing.
  EXPECT_EQ(f.paths(), (std::vector<std::string>{kImages, kImages + "?nextToken=t%2B1", kImages + "?nextToken=t2"}));
}

// A service that hands out a token twice would keep the listing going forever. These cases check
// that the loop is noticed when the repeated token arrives, before it is followed.
TEST(ImageListings, ARepeatedTokenStopsTheListing) {
  struct Case {
    std::string what;
    // Page by token, with the empty key for the first request.
    std::map<std::string, std::string> pages;
    std::size_t requests;
    std::string token;
    // Pages read by the time of the repeat. In the cycle, the pages for "", a and b are read, and
    // the third one names a again: 3 requests, token a, after 3 pages.
    std::size_t after;
  } cases[] = {
      {"same token again",
       {{"", page({}, "t")}, {"t", page({}, "t")}},
       2, "t", 2},
      {"a cycle of two",
       {{"", page({}, "a")}, {"a", page({}, "b")}, {"b", page({}, "a")}},
       3, "a", 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string base = kImages + "/img/versions";
    f.transport->route = [&](const ControlRequest& r) {
      // Recovers the token from the path. The first request has no query and is no longer than
      // base, so it maps to the empty key.
      std::string token = r.path.size() > base.size() ? r.path.substr(base.size() + std::string("?nextToken=").size()) : "";
      return ok(c.pages.at(token));
    };
    auto listed = run(list_zarizov_image_versions(f.client, "img"));
    ASSERT_FALSE(listed.ok()) << c.what;
    EXPECT_EQ(listed.error().kind(), ErrorKind::Platform);
    EXPECT_EQ(listed.error().message(),
              "ListZarizovImageVersions answered with the nextToken \"" + c.token + "\" a second time, after " +
                  std::to_string(c.after) +
                  " page(s). Following it would read the same pages forever, so the listing was stopped; the "
                  "service's paging is inconsistent, and retrying later may read it whole.")
        << c.what;
    EXPECT_EQ(f.transport->sent.size(), c.requests) << c.what;
  }
}

// The first page is good and the second holds an item without its required members. The listing
// must fail as a whole, since a partial list would look like a complete one to the caller.
TEST(ImageListings, AFailedPageFailsTheWholeListing) {
  Fixture f;
  const std::string base = kImages + "/img/versions/1/builds";
  f.transport->route = [&](const ControlRequest& r) {
    if (r.path == base) return ok(page({build_json("b1", "PENDING")}, "n"));
    return ok(R"({"items":[{"imageArn":"x"}]})");
  };
  auto listed = run(list_zarizov_image_builds(f.client, "img", "1"));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), ErrorKind::Platform);
  // Compares up to the opening bracket; what follows is the decoder's own detail.
  EXPECT_EQ(listed.error().message().rfind("could not read the ListZarizovImageBuilds response (", 0), 0u)
      << listed.error().message();
  EXPECT_EQ(f.paths(), (std::vector<std::string>{base, base + "?nextToken=n"}));

  // The quiet form gives none for the same failure.
  auto quiet = run(list_version_builds(f.client, "img", "1"));
  // An empty optional, not an empty list: a caller can still tell "could not be read" from "no
  // builds".
  EXPECT_FALSE(quiet.has_value());
}

// The service's filter may return names that merely resemble the one wanted, so the client
// compares for itself.
TEST(ImageListings, FindByNameWantsAnExactMatch) {
  struct Case {
    std::string name;
    std::vector<std::string> pages_for_name;  // page bodies in order
    std::optional<std::string> arn;
    // Shows when the search stops. A match ends it even though another token is offered (rows one
    // and three). Without a match it reads to the last page, and "A" does not match "a". An empty
    // page with a token does not end it.
    std::size_t requests;
  } cases[] = {
      {"a", {page({R"(["arn:ab","ab","CREATED"])", R"(["arn:a","a","CREATED"])"}, "more")}, "arn:a", 1},
      {"a", {page({R"(["arn:ab","ab","CREATED"])"}, "p2"), page({R"(["arn:A","A","CREATED"])"})}, std::nullopt, 2},
      {"a", {page({}, "p2"), page({R"(["arn:a","a","CREATING"])"}, "p3")}, "arn:a", 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::size_t i = 0;
    // Replies go out by order of request, not by path; at() throws if the search asks for more
    // pages than the case provides.
    f.transport->route = [&](const ControlRequest&) { return ok(c.pages_for_name.at(i++)); };
    auto found = run(find_image_by_name(f.client, c.name));
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->has_value(), c.arn.has_value());
    if (*found && c.arn) {
      EXPECT_EQ((*found)->imageArn, *c.arn);
    }
    EXPECT_EQ(f.transport->sent.size(), c.requests);
    // The filter is sent as well as being checked locally. The second page has to repeat it beside
    // the token, as the next expectation shows.
    EXPECT_EQ(f.transport->sent[0].path, kImages + "?nameFilter=a");
    if (c.requests > 1) {
      EXPECT_EQ(f.transport->sent[1].path, kImages + "?nameFilter=a&nextToken=p2");
    }
  }
}

// Three inputs: an ARN, a name that exists, and a name the filter answers with a near match.
TEST(ImageListings, ResolveAnImageNameOrArn) {
  Fixture f;
  // An ARN is returned as it is. The route is still the failing default here, so a lookup would be
  // reported.
  auto arn = run(resolve_image_arn(f.client, "arn:aws:lambda:us-east-1:123456789012:zarizov-image:x"));
  ASSERT_TRUE(arn.ok());
  EXPECT_EQ(*arn, "arn:aws:lambda:us-east-1:123456789012:zarizov-image:x");
  EXPECT_TRUE(f.transport->sent.empty());

  f.transport->route = [](const ControlRequest& r) {
    if (r.path == kImages + "?nameFilter=img") return ok(page({R"(["arn:img","img","CREATED"])"}));
    // "other-img" in answer to "other": taking the first item would resolve to the wrong image.
    return ok(page({R"(["arn:other","other-img","CREATED"])"}));
  };
  auto named = run(resolve_image_arn(f.client, "img"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, "arn:img");

  auto missing = run(resolve_image_arn(f.client, "other"));
  ASSERT_FALSE(missing.ok());
  // Precondition, because the request was well formed and what is lacking is an image; the message
  // tells the user how to get one.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(missing.error().message(),
            "no image named other exists in us-east-1 (the listing was read to its last page and resolution "
            "requires an exact name match). Build one first \u2014 `quorvel build <binary> --name other` \u2014 or "
            "pass the image ARN directly.");
}

// Two listings with different paging: the managed images are read from one page, while their
// versions are followed to the end.
TEST(ImageListings, ManagedBaseImages) {
  Fixture f;
  // The ARN is one path segment, so its colons are percent-encoded.
  const std::string versions =
      "/2025-09-09/managed-zarizov-images/arn%3Aaws%3Alambda%3Aus-east-1%3Aaws%3Azarizov-image%3Aal2023-1/versions";
  f.transport->route = [&](const ControlRequest& r) {
    if (r.path == "/2025-09-09/managed-zarizov-images")
      return ok(page({R"({"imageArn":"arn:m1","createdAt":1})"}, "ignored"));
    // Positional item whose last place, updatedAt, is null; the decoder has to accept that. The
    // item on the next page carries 3.5 there.
    if (r.path == versions) return ok(page({R"(["arn:m1","0",1,null])"}, "v/2"));
    if (r.path == versions + "?nextToken=v%2F2") return ok(page({R"(["arn:m1","1",2,3.5])"}));
    return status(404);
  };
  auto managed = run(list_managed_zarizov_images(f.client));
  ASSERT_TRUE(managed.ok());
  ASSERT_EQ(managed->size(), 1u);
  // The reply offered a token, and it is deliberately not followed.
  EXPECT_EQ(f.transport->sent.size(), 1u);  // the first page only

  auto listed = run(list_managed_zarizov_image_versions(
      f.client, managed_base_arn(Region::us_east_1(), BaseImage::al2023_1())));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].imageVersion, "1");
  EXPECT_EQ((*listed)[1].updatedAt, 3.5);
}

// The build id contains a slash, which must be encoded as %2F so that it does not split into two
// path segments. The dot in version 1.0 stays as it is.
TEST(ImageReads, GetBuildPathAndDecode) {
  Fixture f;
  f.transport->route = [](const ControlRequest&) {
    return ok(build_json("b/1", "SUCCEEDED", R"(,"snapshotBuild":{"diskSnapshotSizeInBytes":9})"));
  };
  auto build = run(get_zarizov_image_build(f.client, "img", "1.0", "b/1"));
  ASSERT_TRUE(build.ok()) << build.error().message();
  EXPECT_EQ(f.transport->sent[0].path, kImages + "/img/versions/1.0/builds/b%2F1");
  EXPECT_EQ(f.transport->sent[0].operation, "GetZarizovImageBuild");
  // The description is put together from the decoded fields: id, state, chipset generation, and
  // the disk size out of snapshotBuild. The reply gives no memory size, and none is mentioned.
  EXPECT_EQ(build_description(*build), "b/1 SUCCEEDED (chipset generation 4), disk 9 bytes");
}

// ---- Version status --------------------------------------------------------------

TEST(ImageVersionUpdate, ReadbackMustShowTheRequestedStatus) {
  struct Case {
    ImageVersionStatus asked;
    // The status the reply carries, whatever was asked for. The comparison is exact: "active" does
    // not count as ACTIVE.
    std::string read_back;
    bool ok;
  } cases[] = {
      {ImageVersionStatus::Inactive, "INACTIVE", true},
      {ImageVersionStatus::Active, "ACTIVE", true},
      {ImageVersionStatus::Inactive, "ACTIVE", false},
      {ImageVersionStatus::Active, "active", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The HTTP status is 200 in all four cases, so the failures come from the body alone.
    f.transport->route = [&](const ControlRequest&) { return ok(version_json("1.0", "", c.read_back)); };
    auto updated = run(update_zarizov_image_version(f.client, "my img", "1.0", c.asked));
    ASSERT_EQ(f.transport->sent.size(), 1u);
    EXPECT_EQ(f.transport->sent[0].method, Method::Patch);
    // The space is encoded in the path, while the error message below shows the identifier as the
    // caller wrote it.
    EXPECT_EQ(f.transport->sent[0].path, kImages + "/my%20img/versions/1.0");
    EXPECT_EQ(f.transport->sent[0].body, "{\"status\":\"" + std::string(c.asked.text()) + "\"}");
    EXPECT_EQ(updated.ok(), c.ok) << c.read_back;
    if (c.ok) {
      EXPECT_EQ(updated->status, c.read_back);
    } else {
      EXPECT_EQ(updated.error().kind(), ErrorKind::Platform);
      EXPECT_EQ(updated.error().message(),
                "UpdateZarizovImageVersion answered 2xx for version 1.0 of my img but read back status " +
                    c.read_back + " rather than the requested " + std::string(c.asked.text()) +
                    ". A version that is still ACTIVE is one RunZarizov will still launch, so treating the 200 as "
                    "the change having taken would leave a retired version reachable.");
    }
  }
}

// ---- Delete ----------------------------------------------------------------------

TEST(ImageDelete, ExtraVersionsGoFirstThenTheImage) {
  // An image's last version cannot be deleted by itself, so one has to stay for the image delete
  // to take along. Version 1.0, the first listed, is kept; 2.0 and "3 0" go.
  Fixture f;
  // Three versions over two pages.
  f.transport->route = [](const ControlRequest& r) {
    // The versions are spread over two pages. Deleting from the first page alone would leave "3 0"
    // behind, so the expected order has both listings before the first delete.
    if (r.path == kImages + "/img/versions") return ok(page({version_json("1.0"), version_json("2.0")}, "p"));
    if (r.path == kImages + "/img/versions?nextToken=p") return ok(page({version_json("3 0")}));
    if (r.method == Method::Delete) {
      // An empty body is a good answer to a version delete; the image delete below has to answer
      // with a state.
      if (r.operation == "DeleteZarizovImageVersion") return ok("");
      return ok(R"({"imageIdentifier":"img","state":"DELETING"})");
    }
    return status(500);
  };
  EXPECT_TRUE(run(delete_zarizov_image(f.client, "img", kDeleteAttempts, kDeleteBackoff)));
  EXPECT_EQ(f.paths(), (std::vector<std::string>{kImages + "/img/versions", kImages + "/img/versions?nextToken=p",
                                                  kImages + "/img/versions/2.0", kImages + "/img/versions/3%200",
                                                  kImages + "/img"}));
  EXPECT_EQ(f.count("DeleteZarizovImageVersion"), 2u);
  EXPECT_EQ(f.count("DeleteZarizovImage"), 1u);
  // The first attempt succeeded, so no backoff was needed, not even after the last request.
  EXPECT_TRUE(f.clock->sleeps.empty());
}

TEST(ImageDelete, AttemptsAndBackoff) {
  struct Case {
    std::string what;
    std::uint32_t attempts;
    std::vector<std::string> delete_states;  // the image delete's reply state per attempt
    // What the call returns: true once the image delete is accepted, false when the attempts run
    // out.
    bool deleted;
    // Attempts actually made. It equals attempts when all of them fail, except that 0 is treated
    // as 1.
    std::size_t image_deletes;
  } cases[] = {
      {"every attempt DELETE_FAILED", 3, {"DELETE_FAILED"}, false, 3},
      {"zero attempts still makes one", 0, {"DELETE_FAILED"}, false, 1},
      {"second attempt takes", 5, {"DELETE_FAILED", "DELETING"}, true, 2},
      {"CREATE_FAILED counts as failed too", 2, {"CREATE_FAILED"}, false, 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::size_t deletes = 0;
    f.transport->route = [&](const ControlRequest& r) {
      if (r.operation == "ListZarizovImageVersions") return ok(page({version_json("1.0")}));
      // When the listed states run out, the last one repeats. A single DELETE_FAILED therefore
      // answers all three attempts of the first case.
      const std::string& state = c.delete_states.at(std::min(deletes++, c.delete_states.size() - 1));
      return ok(R"({"imageIdentifier":"img","state":")" + state + "\"}");
    };
    EXPECT_EQ(run(delete_zarizov_image(f.client, "img", c.attempts, Duration::from_secs(15))), c.deleted) << c.what;
    EXPECT_EQ(f.count("DeleteZarizovImage"), c.image_deletes) << c.what;
    // One listing per attempt: the versions are read anew each time, since an earlier attempt may
    // have removed some.
    EXPECT_EQ(f.count("ListZarizovImageVersions"), c.image_deletes) << c.what;
    // There is a single version, and it is left for the image delete.
    EXPECT_EQ(f.count("DeleteZarizovImageVersion"), 0u) << c.what;
    // Sleeps fall between attempts, so there is one fewer than attempts: 3 attempts give two waits
    // of 15 s, and a single attempt gives none.
    EXPECT_EQ(f.clock->sleeps, std::vector<Duration>(c.image_deletes - 1, Duration::from_secs(15))) << c.what;
  }
}

// An error in any step costs the attempt but does not end the delete. Attempt one fails on the
// listing, attempt two on the version delete, and attempt three goes through, which makes three
// listings and two sleeps.
TEST(ImageDelete, FailuresInsideAnAttemptAreDroppedAndRetried) {
  Fixture f;
  int lists = 0;
  f.transport->route = [&](const ControlRequest& r) -> Result<ControlResponse> {
    if (r.operation == "ListZarizovImageVersions") {
      // Even a 404 on the listing is retried and not taken as proof that the image is gone.
      if (++lists == 1) return status(404);
      return ok(page({version_json("1.0"), version_json("2.0")}));
    }
    if (r.operation == "DeleteZarizovImageVersion") {
      if (lists == 2) return status(409);  // the second attempt's version delete is refused
      return ok("");
    }
    return ok(R"({"imageIdentifier":"img","state":"DELETING"})");
  };
  EXPECT_TRUE(run(delete_zarizov_image(f.client, "img", 3, Duration::from_secs(1))));
  EXPECT_EQ(lists, 3);
  EXPECT_EQ(f.clock->sleeps.size(), 2u);
}

// Too long, empty, and a dot segment. Such an identifier fails the same way on each try, so the 20
// attempts and their 15 s waits must be skipped and not worked through.
TEST(ImageDelete, AnIdentifierNoRequestCanCarryGivesFalseAtOnce) {
  for (const std::string& id : {std::string(257, 'x'), std::string(), std::string("..")}) {
    Fixture f;
    EXPECT_FALSE(run(delete_zarizov_image(f.client, id, 20, Duration::from_secs(15))));
    EXPECT_TRUE(f.transport->sent.empty());
    EXPECT_TRUE(f.clock->sleeps.empty());
  }
}

// The single-shot form reports the cause as an error where the retrying form gives false. A 2xx
// reply is not enough: the state in the body decides.
TEST(ImageDelete, SingleShotRefusesAFailedReadback) {
  struct Case {
    std::string state;
    bool ok;
  } cases[] = {{"DELETING", true}, {"DELETED", true}, {"DELETE_FAILED", false}};
  // DELETING and DELETED both count as accepted; the call does not wait for the deletion to
  // finish.
  for (const auto& c : cases) {
    Fixture f;
    f.transport->route = [&](const ControlRequest&) {
      return ok(R"({"imageIdentifier":"arn:img","state":")" + c.state + "\"}");
    };
    auto deleted = run(delete_zarizov_image_once(f.client, "arn:img"));
    ASSERT_EQ(f.transport->sent.size(), 1u);
    EXPECT_EQ(f.transport->sent[0].method, Method::Delete);
    EXPECT_EQ(f.transport->sent[0].path, kImages + "/arn%3Aimg");
    EXPECT_EQ(deleted.ok(), c.ok) << c.state;
    if (c.ok) {
      EXPECT_EQ(deleted->state, c.state);
    } else {
      EXPECT_EQ(deleted.error().kind(), ErrorKind::Platform);
      EXPECT_EQ(deleted.error().message(),
                "DeleteZarizovImage answered 2xx for arn:img but reported state DELETE_FAILED, so the image still "
                "exists and still bills. A DELETE_FAILED readback is the service accepting the request and refusing "
                "the work, which is not something a retry of the identical request fixes.");
    }
  }
}

// ---- Waiting ---------------------------------------------------------------------

const ImageWaitSettings kCallerSettings{Duration::from_secs(2700), Duration::from_secs(15), Duration::from_secs(240)};

// AVAILABLE, UPDATED and CREATED end the wait. CREATING and DELETING do not, so the third case
// polls three times.
TEST(ImageWait, UsableStatesEndTheWait) {
  struct Case {
    std::vector<std::string> replies;
    // Taken from latestActiveImageVersion, and empty when the reply has none.
    std::string version;
  } cases[] = {
      {{image_json("AVAILABLE")}, ""},
      {{image_json("UPDATED", R"(,"latestActiveImageVersion":"3")")}, "3"},
      {{image_json("CREATING"), image_json("DELETING"), image_json("CREATED", R"(,"latestActiveImageVersion":"1")")},
       "1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::size_t i = 0;
    f.transport->route = [&](const ControlRequest& r) {
      EXPECT_EQ(r.path, kImages + "/arn%3Aimg");
      // One reply per poll. at() throws on a poll after the usable state was given.
      return ok(c.replies.at(i++));
    };
    // The reply names no size, so the result must carry the one passed in.
    auto size = *cost::SizeClass::from_index(4);
    auto image = run(wait_for_image_build(f.client, "arn:img", kCallerSettings, size));
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->identifier, "arn:img");
    EXPECT_EQ(image->name, "img");
    EXPECT_EQ(image->version, c.version);
    EXPECT_EQ(image->size, size);
    EXPECT_EQ(f.transport->sent.size(), c.replies.size());
    // The first poll goes out at once and a sleep comes before each further one: three replies
    // mean two sleeps, one reply means none.
    EXPECT_EQ(f.clock->sleeps, std::vector<Duration>(c.replies.size() - 1, Duration::from_secs(15)));
  }
}

TEST(ImageWait, DeadlineGivesTheSharedTimeout) {
  Fixture f;
  f.transport->route = [](const ControlRequest&) { return ok(image_json("CREATING")); };
  // A deadline of 60 s and a poll every 15 s. The last value, 1000 s, puts the probe for
  // unscheduled builds beyond the deadline, so that it cannot take part here.
  const ImageWaitSettings settings{Duration::from_secs(60), Duration::from_secs(15), Duration::from_secs(1000)};
  auto image = run(wait_for_image_build(f.client, "img", settings, cost::SizeClass::default_class()));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(image.error().message(),
            "image img did not become usable (last state CREATING) within 60s. This is a client-side deadline: "
            "nothing was cancelled, so the resource is in whatever state the service last reported.");
  EXPECT_EQ(f.transport->sent.size(), 5u);  // at 0, 15, 30, 45 and 60 s
}

// An error status ends the wait at the first poll and is passed on with its code. It is not
// treated as one more "not ready yet".
TEST(ImageWait, ASendFailureEndsTheWait) {
  Fixture f;
  f.transport->route = [](const ControlRequest&) { return status(404); };
  auto image = run(wait_for_image_build(f.client, "img", kCallerSettings, cost::SizeClass::default_class()));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().http_status(), 404);
  EXPECT_EQ(f.transport->sent.size(), 1u);
}

// Follows the diagnosis from the image to the failed version it names, then to that version's
// builds, then to the details of those that failed with a reason. The expected text shows what
// each step added.
TEST(ImageWait, FailedBuildIsDiagnosedFromTheServicesReasons) {
  Fixture f;
  const std::string versions = kImages + "/arn%3Aimg/versions";
  const std::string builds = versions + "/2/builds";
  f.transport->route = [&](const ControlRequest& r) -> Result<ControlResponse> {
    if (r.operation == "GetZarizovImage")
      return ok(image_json("CREATE_FAILED", R"(,"latestFailedImageVersion":"2")"));
    // Version 1 is not the one named by the image, so the search goes on to the next page. There
    // version 2 matches, and the token "p3" is left unused.
    if (r.path == versions) return ok(page({version_json("1")}, "p2"));
    if (r.path == versions + "?nextToken=p2")
      return ok(page({version_json("2", R"(,"stateReason":"the build failed")"), version_json("3")}, "p3"));
    if (r.path == builds)
      return ok(page({build_json("b1", "FAILED", R"(,"stateReason":"oom")"),
                      build_json("b2", "PENDING", R"(,"stateReason":"queued")"), build_json("b3", "FAILED"),
                      build_json("b4", "FAILED", R"(,"stateReason":"disk")")}));
    if (r.path == builds + "/b1")
      return ok(build_json("b1", "FAILED", R"(,"stateReason":"oom","snapshotBuild":{"memorySnapshotSizeInBytes":512})"));
    // The detail read for b4 fails. The build must still be reported from its listing entry, which
    // gives the shorter "b4 FAILED (disk)" without generation or size.
    if (r.path == builds + "/b4") return status(404);
    // A request for b2, b3 or a third page of versions would end up here.
    ADD_FAILURE() << r.path;
    return status(500);
  };
  auto image = run(wait_for_image_build(f.client, "arn:img", kCallerSettings, cost::SizeClass::default_class()));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().kind(), ErrorKind::Platform);
  // The message was put together by the client from several replies, so it has no single wire kind
  // to carry.
  EXPECT_FALSE(image.error().wire_kind().has_value());
  EXPECT_EQ(image.error().message(),
            "the image build for img failed: CREATE_FAILED. The service stated the cause: version 2 is CREATE_FAILED "
            "because the build failed; build b1 FAILED (chipset generation 4) \u2014 oom, memory 512 bytes; build b4 "
            "FAILED (disk). Full build logs are in /aws/lambda-dazoduve/img.");
  // The version search stopped at the page holding the match.
  EXPECT_EQ(f.count("ListZarizovImageVersions"), 2u);
  EXPECT_EQ(f.count("GetZarizovImageBuild"), 2u);
}

// One slot, the state the image was found in. The log group is named after the image.
constexpr std::string_view kNoCause =
    "the image build for img failed: {}. Neither the failed version nor any of its builds carried a stateReason, so "
    "the service stated no cause. If the build log group /aws/lambda-dazoduve/img also contains no events, the cause "
    "is most likely the build role's log permissions rather than a silent service: the role must grant logs on the "
    "/aws/lambda-dazoduve/* prefix, and a policy granting /aws/lambda/dazoduve/* instead \u2014 the plausible "
    "spelling, and the wrong one \u2014 produces builds with no logs at all (docs/PLATFORM.md, 'Build logs go to "
    "/aws/lambda-dazoduve/<image-name>').";

// The diagnosis is an extra: whether it finds no reason or cannot be read at all, the caller must
// still be told that the build failed. The four cases therefore expect the same text apart from
// the state.
TEST(ImageWait, FailedBuildWithoutReasonsNamesTheLogGroup) {
  struct Case {
    std::string what;
    std::string state;
    // Answers whatever is asked after the image itself was read.
    std::function<Result<ControlResponse>(const ControlRequest&)> rest;
  } cases[] = {
      {"no reasons anywhere", "CREATE_FAILED",
       [](const ControlRequest& r) {
         if (r.operation == "ListZarizovImageVersions") return ok(page({version_json("1")}));
         // b2 states a reason, but it is waiting and has not failed, so "queued" must not be given
         // as a cause.
         return ok(page({build_json("b1", "FAILED"), build_json("b2", "PENDING", R"(,"stateReason":"queued")")}));
       }},
      {"no version found", "DELETE_FAILED",
       [](const ControlRequest& r) {
         // With no version there is nothing to list builds for; a request for builds would fail
         // this expectation.
         EXPECT_EQ(r.operation, "ListZarizovImageVersions");
         return ok(page({}));
       }},
      {"listings fail", "FAILED", [](const ControlRequest&) { return status(403); }},
      {"builds fail", "CREATE_FAILED",
       [](const ControlRequest& r) {
         if (r.operation == "ListZarizovImageVersions") return ok(page({version_json("1")}));
         return status(404);
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport->route = [&](const ControlRequest& r) {
      if (r.operation == "GetZarizovImage") return ok(image_json(c.state));
      return c.rest(r);
    };
    auto image = run(wait_for_image_build(f.client, "img", kCallerSettings, cost::SizeClass::default_class()));
    ASSERT_FALSE(image.ok()) << c.what;
    EXPECT_EQ(image.error().kind(), ErrorKind::Platform) << c.what;
    EXPECT_EQ(image.error().message(), fill_template(kNoCause, {c.state})) << c.what;
  }
}

// Slots: the seconds waited, the number of builds, and the builds with their states and, where
// given, reasons.
constexpr std::string_view kWedged =
    "build never scheduled after {}s: all {} builds are still PENDING ({}). This is the clientToken replay signature "
    "\u2014 a clientToken is a permanent idempotency key, so a create whose token repeats an earlier one is replayed "
    "as a no-op: the image sits in CREATING with its builds never queued, cannot be deleted (CREATING forbids it), "
    "and its only version cannot be dropped either because it is the last one. Two images were wedged this way for "
    "~15 hours (docs/PLATFORM.md, '`clientToken` is a permanent idempotency key'). Waiting will not help.";

// The image would stay in CREATING until the deadline of 2700 s. Once the threshold of 240 s has
// passed, the wait looks at the builds, finds them all PENDING and gives up early with an error
// kind of its own.
TEST(ImageWait, BuildsNeverScheduledAreDetectedOnceAfterTheThreshold) {
  Fixture f;
  f.transport->route = [](const ControlRequest& r) {
    if (r.operation == "GetZarizovImage") return ok(image_json("CREATING"));
    if (r.operation == "ListZarizovImageVersions") return ok(page({version_json("1")}));
    return ok(page({build_json("b1", "PENDING"), build_json("b2", "PENDING", R"(,"stateReason":"queued")")}));
  };
  auto image = run(wait_for_image_build(f.client, "img", kCallerSettings, cost::SizeClass::default_class()));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().kind(), ErrorKind::BuildWedged);
  // The first reply past 240 s is the one at 255 s.
  EXPECT_EQ(image.error().message(), fill_template(kWedged, {"255", "2", "b1 PENDING, b2 PENDING (queued)"}));
  // Polls at 0, 15, ..., 255 s: 255 / 15 + 1 = 18. The poll at exactly 240 s does not set off the
  // probe.
  EXPECT_EQ(f.count("GetZarizovImage"), 18u);
  EXPECT_EQ(f.clock->now, Duration::from_secs(255));
  // Entries 0 to 17 are the polls and 18 is the version listing, so the build listing is entry 19,
  // the last step before the wait ends.
  EXPECT_EQ(f.transport->sent[19].path, kImages + "/img/versions/1/builds");
}

// One build has left PENDING, so the image is being worked on and the wait must go on. The probe
// is spent after this one look, which saves two listings on each later poll.
TEST(ImageWait, ABuildInAnotherStateMeansNoFindingAndNoSecondProbe) {
  Fixture f;
  f.transport->route = [&f](const ControlRequest& r) {
    // The reply depends on the fake clock, which the wait's own sleeps move forward. The image
    // becomes usable at 600 s, well after the probe at 255 s.
    if (r.operation == "GetZarizovImage")
      return ok(image_json(f.clock->now < Duration::from_secs(600) ? "CREATING" : "CREATED"));
    if (r.operation == "ListZarizovImageVersions") return ok(page({version_json("1")}));
    return ok(page({build_json("b1", "PENDING"), build_json("b2", "BUILDING")}));
  };
  auto image = run(wait_for_image_build(f.client, "img", kCallerSettings, cost::SizeClass::default_class()));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(f.count("ListZarizovImageBuilds"), 1u);
  EXPECT_EQ(f.count("ListZarizovImageVersions"), 1u);
  EXPECT_EQ(f.count("GetZarizovImage"), 41u);  // 0, 15, ..., 600 s
}

// No builds is not the same as builds that are all PENDING. An empty or unreadable probe must not
// be reported as a wedged build, so the wait runs on to its ordinary timeout.
TEST(ImageWait, AProbeWithoutBuildsFindsNothing) {
  struct Case {
    std::string what;
    std::function<Result<ControlResponse>(const ControlRequest&)> rest;
  } cases[] = {
      {"no version", [](const ControlRequest&) { return ok(page({})); }},
      {"version listing fails", [](const ControlRequest&) { return status(404); }},
      {"no builds",
       [](const ControlRequest& r) {
         if (r.operation == "ListZarizovImageVersions") return ok(page({version_json("1")}));
         return ok(page({}));
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport->route = [&](const ControlRequest& r) {
      // PENDING as an image state keeps the wait going, just as CREATING does.
      if (r.operation == "GetZarizovImage") return ok(image_json("PENDING"));
      return c.rest(r);
    };
    // The threshold of 240 s lies below the deadline of 300 s, which leaves polls at 255, 270, 285
    // and 300 s on which a probe could run.
    const ImageWaitSettings settings{Duration::from_secs(300), Duration::from_secs(15), Duration::from_secs(240)};
    auto image = run(wait_for_image_build(f.client, "img", settings, cost::SizeClass::default_class()));
    ASSERT_FALSE(image.ok()) << c.what;
    EXPECT_EQ(image.error().kind(), ErrorKind::Timeout) << c.what;
    // Once, although four polls fall after the threshold: a probe that failed or came back empty
    // is not repeated either.
    EXPECT_EQ(f.count("ListZarizovImageVersions"), 1u) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::control
