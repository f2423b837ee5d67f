// The control-plane transport's own logic: paths, the error-type header,
// classification of failed replies, S3/STS XML errors, and the retry loop
// (driven through a scripted transport and a clock that records its sleeps).
#include <gtest/gtest.h>

#include <cmath>

#include <deque>

#include "app/control/classify.hpp"
#include "app/control/paths.hpp"
#include "app/control/provider_calls.hpp"
#include "app/control/retry.hpp"
#include "app/ports/provider_services.hpp"
#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"
#include "domain/percent_encoding.hpp"

namespace quorvel::control {
namespace {

// Builders that take an identifier return a Result, hence the dereference, while the fixed path
// and the list query return plain strings. Each component is escaped on its own, so the slash in
// "vm 1/x" becomes %2F and cannot open another path segment.
TEST(ControlPaths, BuildersEncodeEveryComponent) {
  EXPECT_EQ(paths::dazoduve(), "/2025-09-09/dazoduve");
  EXPECT_EQ(*paths::zarizov("vm 1/x"), "/2025-09-09/dazoduve/vm%201%2Fx");
  // An ARN has to stay one path segment: its colons become %3A and its slash %2F, while the
  // slashes written by the builder itself stay as they are.
  EXPECT_EQ(*paths::image("arn:aws:lambda:us-east-1:1:zarizov-image/a"),
            "/2025-09-09/zarizov-images/arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Azarizov-image%2Fa");
  EXPECT_EQ(*paths::image_version("img", "v~1"), "/2025-09-09/zarizov-images/img/versions/v~1");
  // The token's plus sign must become %2B, because many query decoders read a bare plus as a space
  // and would hand back a different token.
  EXPECT_EQ(*paths::image_builds("img", "1", std::string("t+1")),
            "/2025-09-09/zarizov-images/img/versions/1/builds?nextToken=t%2B1");
  // Without a token the query is left out entirely, with no trailing question mark.
  EXPECT_EQ(*paths::image_versions("img", std::nullopt), "/2025-09-09/zarizov-images/img/versions");
  EXPECT_EQ(paths::images_query(std::nullopt, std::nullopt), "/2025-09-09/zarizov-images");
  // The separator depends on what is present: the token follows "&" here because the filter
  // already took "?", and takes "?" itself in the next check, where there is no filter.
  EXPECT_EQ(paths::images_query(std::string("a b"), std::string("t")),
            "/2025-09-09/zarizov-images?nameFilter=a%20b&nextToken=t");
  EXPECT_EQ(paths::images_query(std::nullopt, std::string("t")), "/2025-09-09/zarizov-images?nextToken=t");
  // Letters, digits and "-._~" pass through. Everything else is escaped byte by byte, so the two
  // UTF-8 bytes of one accented letter give two escapes, and a percent sign becomes %25 rather
  // than being taken for an existing escape.
  EXPECT_EQ(percent_encode("AZaz09-._~\xC3\xA9 %"), "AZaz09-._~%C3%A9%20%25");
}

// Escaping cannot protect these two names, since a dot is an unreserved character and would pass
// through unchanged. A URL normaliser would then drop the segment or climb to the parent path, so
// the builder has to return InvalidArg instead of a path.
TEST(ControlPaths, DotSegmentsAreRefusedAsIdentifiers) {
  for (const char* id : {".", ".."}) {
    auto p = paths::zarizov(id);
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_EQ(p.error().kind(), ErrorKind::InvalidArg);
  }
  // Only the exact segments "." and ".." are special; three dots are an ordinary name.
  EXPECT_TRUE(paths::zarizov("...").ok());
  // The refusal covers later components too, not just the first identifier.
  EXPECT_FALSE(paths::image_version("img", "..").ok());
}

TEST(ControlErrors, ErrorTypeHeaderIsCutToTheName) {
  // The name is what remains after dropping everything up to "#", everything from the first ":"
  // and the surrounding blanks. The third row needs both cuts at once. The last row shows that a
  // longer name is kept whole and not shortened to a known one.
  const std::pair<const char*, const char*> cases[] = {
      {"ThrottlingException", "ThrottlingException"},
      {"ThrottlingException:http://internal.amazon.com/coral/", "ThrottlingException"},
      {"aws.protocoltests#ThrottlingException:http://x", "ThrottlingException"},
      {"  ThrottlingException  ", "ThrottlingException"},
      {"ThrottlingExceptionX", "ThrottlingExceptionX"},
  };
  for (auto [header, name] : cases) EXPECT_EQ(error_type_from_header(header), name) << header;
}

// One failed reply and what it must turn into. The first three fields form the response, the other
// three describe the resulting error.
struct ClassifyCase {
  std::uint16_t status;
  // Error type as carried by the response; nullopt stands for a reply without the header.
  std::optional<std::string> error_type;
  std::string body;
  ErrorKind kind;
  // The part of the message between the status and the explanation: either the service's own words
  // or the fixed phrase for a missing message.
  std::string said;
  // Only the beginning of the explanation, so a row can stop at the words that tell its case from
  // the others.
  std::string explanation_start;
};

// The status picks the kind, except that a 400 whose error type is exactly ThrottlingException
// becomes Retryable; ThrottlingExceptionX stays Platform. A message counts only when the body is
// JSON with a single lowercase "message" holding visible text. Null, blanks, "Message", a repeated
// key and HTML all read as no message, which on a 403 also selects a different explanation.
TEST(ControlErrors, ClassificationTable) {
  const ClassifyCase cases[] = {
      {400, std::nullopt, R"({"message":"bad value"})", ErrorKind::Platform, "the service said bad value",
       "ValidationException \u2014 the service refused a value."},
      {400, std::string("ThrottlingException"), "", ErrorKind::Retryable, "the service sent no message",
       "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP 400 \u2014 retry the identical "
       "request."},
      {400, std::string("ThrottlingExceptionX"), "", ErrorKind::Platform, "the service sent no message",
       "ValidationException"},
      {402, std::nullopt, "", ErrorKind::Platform, "the service sent no message",
       "ServiceQuotaExceededException \u2014 an account limit, not a request defect."},
      {403, std::nullopt, R"({"message":"User x is not authorized"})", ErrorKind::Credentials,
       "the service said User x is not authorized", "AccessDeniedException, with a message"},
      {403, std::nullopt, R"({"message":null})", ErrorKind::Credentials, "the service sent no message",
       "AccessDeniedException with an empty or null message field."},
      {403, std::nullopt, R"({"message":"   "})", ErrorKind::Credentials, "the service sent no message",
       "AccessDeniedException with an empty or null message field."},
      {403, std::nullopt, R"({"Message":"capital"})", ErrorKind::Credentials, "the service sent no message",
       "AccessDeniedException with an empty or null message field."},
      {403, std::nullopt, R"({"message":"a","message":"b"})", ErrorKind::Credentials, "the service sent no message",
       "AccessDeniedException with an empty or null message field."},
      {403, std::nullopt, "<html>", ErrorKind::Credentials, "the service sent no message",
       "AccessDeniedException with an empty or null message field."},
      {404, std::nullopt, "", ErrorKind::Platform, "the service sent no message",
       "ResourceNotFoundException \u2014 the image or ZarizOV does not exist."},
      {409, std::nullopt, "", ErrorKind::Platform, "the service sent no message", "ConflictException"},
      {418, std::nullopt, "", ErrorKind::Platform, "the service sent no message",
       "an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these "
       "operations."},
      {429, std::nullopt, "", ErrorKind::Retryable, "the service sent no message",
       "ThrottlingException \u2014 retry the identical request."},
      {500, std::nullopt, "", ErrorKind::Retryable, "the service sent no message", "InternalServerException"},
      {503, std::nullopt, "", ErrorKind::Retryable, "the service sent no message",
       "InternalServerException \u2014 a service fault, retry the identical request."},
  };
  for (const auto& c : cases) {
    Error e = classify_service_error("GetZarizov", ControlResponse{c.status, c.error_type, c.body});
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    // For the 402 row this gives "GetZarizov failed with HTTP 402: the service sent no message. ",
    // and the explanation must begin right after that last space.
    const std::string prefix = "GetZarizov failed with HTTP " + std::to_string(c.status) + ": " + c.said + ". ";
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with the prefix" and anything else is npos.
    EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
    // Compares just as many characters as the row supplies, starting where the prefix ends.
    EXPECT_EQ(e.message().compare(prefix.size(), c.explanation_start.size(), c.explanation_start), 0)
        << e.message();
    EXPECT_FALSE(e.wire_kind().has_value());
    EXPECT_EQ(e.http_status(), c.status);
  }
}

// Here the whole message is compared. The error code can outweigh the status, as with the 400 that
// becomes Precondition for a wrong region. Absent parts must leave readable text: no Region
// element drops the parenthesis, no Message leaves "PermanentRedirect: .", and an empty body falls
// back to the status alone. An unknown code on a 204 gets no advice sentence at all.
TEST(ProviderErrors, XmlClassification) {
  struct Case {
    XmlService service;
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {XmlService::S3, 400,
       "<Error><Code>AuthorizationHeaderMalformed</Code><Message>wrong region</Message><Region>eu-west-1</Region>"
       "</Error>",
       ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 400: AuthorizationHeaderMalformed: wrong region. The bucket is in "
       "another region (eu-west-1). The artifact bucket must be in the sandbox's region, where the image build "
       "reads it."},
      {XmlService::S3, 301, "<Error><Code>PermanentRedirect</Code></Error>", ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 301: PermanentRedirect: . The bucket is in another region. The "
       "artifact bucket must be in the sandbox's region, where the image build reads it."},
      {XmlService::S3, 404, "<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>",
       ErrorKind::Precondition,
       "PutObject s3://b/k failed with HTTP 404: NoSuchBucket: gone. The bucket does not exist in this account and "
       "region."},
      {XmlService::S3, 403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>", ErrorKind::Credentials,
       "PutObject s3://b/k failed with HTTP 403: AccessDenied: no. The identity is not allowed this call: an upload "
       "needs s3:PutObject on the bucket and key prefix."},
      {XmlService::S3, 503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>", ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 503: SlowDown: slow. Throttled; retry the identical request."},
      {XmlService::S3, 204, "<Error><Code>Odd</Code><Message>m</Message></Error>", ErrorKind::Platform,
       "PutObject s3://b/k failed with HTTP 204: Odd: m."},
      {XmlService::S3, 500, "", ErrorKind::Retryable,
       "PutObject s3://b/k failed with HTTP 500: the service sent no error code. A service fault; retry the "
       "identical request."},
  };
  for (const auto& c : cases) {
    Error e = classify_xml_error(c.service, "PutObject s3://b/k", c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.body;
    EXPECT_EQ(e.message(), c.message);
  }
  // The STS error sits one level deeper, inside ErrorResponse, and its code must still be found.
  Error sts = classify_xml_error(XmlService::Sts, "GetCallerIdentity", 403,
                                 "<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>bad</Message>"
                                 "</Error></ErrorResponse>");
  EXPECT_EQ(sts.kind(), ErrorKind::Credentials);
  // The advice about upload permissions belongs to S3; a failed identity call must not send the
  // reader to a bucket policy.
  EXPECT_EQ(sts.message().find("s3:PutObject"), std::string::npos) << sts.message();
}

TEST(ProviderErrors, CallerIdentityAccount) {
  EXPECT_EQ(*account_from_caller_identity("<GetCallerIdentityResult><Account>123456789012</Account>"),
            "123456789012");
  // Eleven digits, eleven digits plus a letter, and no Account element. The second has the right
  // length, so checking length alone would let it through. The body is repeated in the message to
  // show what was answered.
  for (const char* body : {"<Account>12345678901</Account>", "<Account>12345678901x</Account>", "<nothing/>"}) {
    auto r = account_from_caller_identity(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
    EXPECT_EQ(r.error().message(),
              std::string("GetCallerIdentity answered 200 with no twelve-digit Account: ") + body);
  }
  // Unlike an identifier in a control path, an object key keeps its slashes, including leading,
  // doubled and trailing ones, because they are part of the key. Only the text between them is
  // escaped.
  EXPECT_EQ(encode_s3_key("/my dir//a b/"), "/my%20dir//a%20b/");
}

TEST(Retry, BackoffBasesAndJitter) {
  Backoff backoff;
  const std::uint64_t bases_ms[] = {200, 400, 800, 1600, 3200};
  for (auto ms : bases_ms) {
    auto d = backoff.next(0.5);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, Duration::from_millis(ms + ms / 2));
  }
  // After five delays the schedule is used up, and the empty result is what ends a retry loop.
  EXPECT_FALSE(backoff.next(0.5).has_value());
  // Delays past 2^64 nanoseconds are still exact; a fraction that is no
  // number waits the cap.
  RetryPolicy days;
  // 10^11 seconds are 10^20 nanoseconds, beyond the 1.8 * 10^19 that 64 bits can hold.
  days.first_delay = Duration::from_secs(100'000'000'000);
  days.cap = Duration::from_secs(400'000'000'000);
  Backoff long_backoff(days);
  EXPECT_EQ(long_backoff.next(0.0), Duration::from_secs(100'000'000'000));
  // The second base is twice the first, 2 * 10^11 s, and half of it on top gives 3 * 10^11 s,
  // still under the cap.
  EXPECT_EQ(long_backoff.next(0.5), Duration::from_secs(300'000'000'000));
  EXPECT_EQ(long_backoff.next(std::nan("")), Duration::from_secs(400'000'000'000));
  // The fraction is random, so the range is sampled many times. 1.0 itself must not occur: the
  // bound on the total sleep checked further down relies on the jitter staying below a full base.
  for (int i = 0; i < 1000; ++i) {
    double u = jitter_fraction();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// A transport that answers from a script and counts attempts.
class ScriptedTransport final : public ControlTransport {
 public:
  // Needs at least one entry before the first send, since the front is read without a check for an
  // empty queue.
  std::deque<Result<ControlResponse>> script;
  int attempts = 0;
  rt::Task<Result<ControlResponse>> send_json(ControlRequest) override {
    ++attempts;
    auto next = std::move(script.front());
    // The last entry is not popped, so a script of one entry can serve a call that makes six
    // attempts.
    if (script.size() > 1) script.pop_front();
    co_return next;
  }
  rt::Task<Result<AwsCredentials>> resolve_credentials() override { co_return AwsCredentials{}; }
};

// Records every sleep without waiting.
using RecordingClock = testing::SteppingClock;

TEST(Retry, RetriesOnlyRetryableFailuresAtMostFiveTimes) {
  struct Case {
    // Either an HTTP answer, whatever its status, or an Error for a request that got no answer.
    // The loop has to judge both.
    Result<ControlResponse> reply;
    int attempts;
    bool ok;
  };
  Case cases[] = {
      {ControlResponse{200, std::nullopt, "{}"}, 1, true},
      {ControlResponse{204, std::nullopt, ""}, 1, true},
      {ControlResponse{299, std::nullopt, ""}, 1, true},
      {ControlResponse{503, std::nullopt, ""}, 6, false},
      {ControlResponse{429, std::nullopt, ""}, 6, false},
      {ControlResponse{404, std::nullopt, ""}, 1, false},
      {Error(ErrorKind::Credentials, "no keys"), 1, false},
      {Error(ErrorKind::Retryable, "the request did not complete"), 6, false},
  };
  // Transport and clock are new for each case, so attempts and sleeps count from zero.
  for (auto& c : cases) {
    ScriptedTransport transport;
    transport.script.push_back(c.reply);
    RecordingClock clock;
    ControlRequest request{paths::dazoduve(), "ListDazoduve", Method::Get, std::nullopt};
    auto result = core::block_on(send_with_retry(transport, request, clock)).take();
    EXPECT_EQ(transport.attempts, c.attempts);
    EXPECT_EQ(result.ok(), c.ok);
    // One sleep lies between two attempts and none follows the last, so six attempts make five
    // sleeps and an immediate result makes none.
    EXPECT_EQ(clock.sleeps.size(), static_cast<std::size_t>(c.attempts - 1));
    Duration total{};
    for (auto d : clock.sleeps) total = Duration::from_chrono(total.to_chrono() + d.to_chrono());
    // The bases add up to 200 + 400 + 800 + 1600 + 3200 = 6200 ms. Jitter adds less than each base
    // once more, so the sum stays strictly below 12400 ms whatever the random fractions are.
    EXPECT_LT(total, Duration::from_millis(12400));
  }
}

// The earlier 503 must leave no trace: the caller gets the body of the second reply, not an error.
TEST(Retry, ARetryThatSucceedsReturnsTheBody) {
  ScriptedTransport transport;
  transport.script = {ControlResponse{503, std::nullopt, ""}, ControlResponse{200, std::nullopt, "body"}};
  RecordingClock clock;
  ControlRequest request{paths::dazoduve(), "ListDazoduve", Method::Get, std::nullopt};
  auto result = core::block_on(send_with_retry(transport, request, clock)).take();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "body");
  EXPECT_EQ(transport.attempts, 2);
}

}  // namespace
}  // namespace quorvel::control
