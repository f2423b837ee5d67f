// The ensure loop against a scripted image service and a clock that moves only
// when slept on: reuse, the upload and create, force, failed images, a create
// that lost the race, a wait that restarts once, and every wait's limit.
#include "app/image/ensure_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"

namespace quorvel::image {
namespace {

using control::ControlRequest;
using control::ControlResponse;

// The fake service puts this ARN in its replies and the test passes it to run_ensure, so the
// expected error messages can be built from the same constant.
const std::string kArn = "arn:aws:lambda:us-east-1:123456789012:zarizov-image:task-0123456789ab";

// The image service: GetZarizovImage answers the next scripted state ("404"
// for an absent image; the last one repeats); the create answers `create`.
class ImageService final : public control::ControlTransport {
 public:
  // Must hold at least one state before the first read, because send_json calls front() without a
  // check. With {"404", "CREATED"} the first read answers 404 and the second and all later ones
  // CREATED, so a polling loop can read as often as it likes.
  std::deque<std::string> states;
  // Any value but 200 turns every create of the case into a ConflictException reply with that
  // status, including the create made after a restart.
  std::uint16_t create_status = 200;
  // Borrowed, and written through without a null check, so it has to be set before the first
  // request. The clock and the uploads write to the same vector, which is what lets a test compare
  // the order of requests, sleeps and uploads.
  std::vector<std::string>* log = nullptr;

  rt::Task<Result<ControlResponse>> send_json(ControlRequest request) override {
    const std::string op(request.operation);
    if (op == "GetZarizovImage") {
      // Taken as a copy, since pop_front on the next line would leave a reference to the front
      // element dangling.
      const std::string state = states.front();
      if (states.size() > 1) states.pop_front();
      log->push_back("get " + state);
      // An absent image is a normal response with status 404, not a failed Result, so the code
      // under test has to tell it apart by the status and error code.
      if (state == "404") co_return ControlResponse{404, "ResourceNotFoundException", R"({"message":"no image"})"};
      co_return ControlResponse{200, std::nullopt,
                                R"({"imageArn":")" + kArn + R"(","name":"task-0123456789ab","state":")" + state +
                                    R"(","latestActiveImageVersion":"1","createdAt":1})"};
    }
    log->push_back(op);
    if (op == "CreateZarizovImage") {
      if (create_status != 200) {
        co_return ControlResponse{create_status, "ConflictException", R"({"message":"name in use"})"};
      }
      co_return ControlResponse{200, std::nullopt,
                                R"({"imageArn":")" + kArn + R"(","name":"task-0123456789ab","state":"CREATING","imageVersion":"1"})"};
    }
    if (op == "DeleteZarizovImage") {
      co_return ControlResponse{200, std::nullopt, R"({"imageIdentifier":")" + kArn + R"(","state":"DELETING"})"};
    }
    // Any other operation gets an empty list and has already been logged, so an unexpected call
    // shows up as a difference in the log.
    co_return ControlResponse{200, std::nullopt, R"({"items":[]})"};
  }
  rt::Task<Result<AwsCredentials>> resolve_credentials() override { co_return AwsCredentials{}; }
};

// Time moves only when slept on; every sleep goes into the shared log.
class LoggingClock final : public Clock {
 public:
  Duration now{};
  std::vector<std::string>* log = nullptr;
  std::string debug() const override { return "LoggingClock"; }
  Duration elapsed() const override { return now; }
  // Returns without suspending and moves `now` forward by the whole duration, so a limit of 300 s
  // is reached in no real time. The log shows whole seconds only: a sleep of 15.5 s would read
  // "sleep 15".
  rt::Task<void> sleep(Duration d) override {
    log->push_back("sleep " + std::to_string(d.secs));
    now = Duration::from_chrono(now.to_chrono() + d.to_chrono());
    co_return;
  }
  UnixTime unix_now() const override { return {}; }
};

class Uploads final : public control::ProviderServices {
 public:
  std::vector<std::string>* log = nullptr;
  rt::Task<Result<std::string>> get_caller_identity() override { co_return std::string("123456789012"); }
  rt::Task<Result<void>> put_object(std::string bucket, std::string key, std::string bytes) override {
    // Bucket, key and content all go into one entry, so comparing it with kPut checks the three
    // together.
    log->push_back("put " + bucket + "/" + key + " " + bytes);
    co_return Result<void>();
  }
};

EnsurePlan plan() {
  control::ImageBuildRequest request("task-0123456789ab", {}, "s3://bkt/task-0123456789ab/artifact.zip",
                                     "arn:aws:iam::123456789012:role/build");
  return EnsurePlan{"task-0123456789ab",
                    std::string(64, 'a'),
                    "task-0123456789ab/artifact.zip",
                    "s3://bkt/task-0123456789ab/artifact.zip",
                    request,
                    "ZIP",
                    {"skipped x"}};
}

// One row of the table. The default wait of 2700 s is longer than the time slept in any row that
// uses it, so only the row that sets 60 s ends on this limit.
struct Case {
  const char* name;
  std::vector<std::string> states;
  bool force = false;
  std::uint16_t create_status = 200;
  std::uint64_t wait_secs = 2700;
  std::vector<std::string> log;  // requests, uploads and sleeps, in order
  std::string outcome;          // "reused=.. uploaded=.." or the error
};

const std::string kPut = "put bkt/task-0123456789ab/artifact.zip ZIP";
// Starts with "s" because it is appended straight after a number: "within 60" and this text give
// "within 60s. This is a client-side deadline".
const std::string kClientDeadline =
    "s. This is a client-side deadline: nothing was cancelled, so the resource is in whatever state the service last "
    "reported.";

TEST(EnsureLoop, Table) {
  const std::string delete_failed =
      "image " + kArn +
      " reports DELETE_FAILED, so its name cannot be freed for a rebuild. Delete it by hand (`aws lambda-dazoduve "
      "delete-zarizov-image`), or pass a different name prefix.";
  std::vector<std::string> polls_60;
  // Four rounds of 15 s bring the clock to exactly 60 s, and the read made at that moment is the
  // last one before the timeout. With the read placed in front, the forced row expects five reads
  // and four sleeps.
  for (int i = 0; i < 4; ++i) polls_60.insert(polls_60.end(), {"sleep 15", "get CREATING"});
  std::vector<std::string> forced_log = {"get CREATING"};
  forced_log.insert(forced_log.end(), polls_60.begin(), polls_60.end());
  std::vector<std::string> delete_wait_log = {"get FAILED", "DeleteZarizovImage"};
  // Twenty sleeps of 15 s make the 300 s allowed for a deletion. The reads fall at 0, 15 and so on
  // up to 285 s, and the one added after the loop falls at 300 s, so 21 reads see DELETING.
  for (int i = 0; i < 20; ++i) delete_wait_log.insert(delete_wait_log.end(), {"get DELETING", "sleep 15"});
  delete_wait_log.push_back("get DELETING");

  // Only GetZarizovImage uses up a state; creates, deletes and uploads do not. In the first row
  // the read of 404 leads to the upload and the create, the next read sees CREATING, 15 s are
  // slept, and the last read sees CREATED. In the rows that restart, kPut is expected once
  // although the create appears twice, so a second upload would fail them.
  const Case cases[] = {
      {"absent: upload, create, wait",
       {"404", "CREATING", "CREATED"},
       false, 200, 2700,
       {"get 404", kPut, "CreateZarizovImage", "get CREATING", "sleep 15", "get CREATED"},
       "reused=0 uploaded=1 state=CREATED"},
      {"ready: reused with no upload", {"CREATED"}, false, 200, 2700, {"get CREATED"}, "reused=1 uploaded=0 state=CREATED"},
      {"ready with force: deleted, awaited free, rebuilt",
       {"CREATED", "DELETING", "404", "CREATED"},
       true, 200, 2700,
       {"get CREATED", "DeleteZarizovImage", "get DELETING", "sleep 15", "get 404", kPut, "CreateZarizovImage",
        "get CREATED"},
       "reused=0 uploaded=1 state=CREATED"},
      {"failed: deleted and rebuilt",
       {"FAILED", "404", "CREATED"},
       false, 200, 2700,
       {"get FAILED", "DeleteZarizovImage", "get 404", kPut, "CreateZarizovImage", "get CREATED"},
       "reused=0 uploaded=1 state=CREATED"},
      {"failed, then DELETE_FAILED after the delete",
       {"FAILED", "DELETE_FAILED"},
       false, 200, 2700,
       {"get FAILED", "DeleteZarizovImage", "get DELETE_FAILED"},
       delete_failed},
      {"deleting: awaited gone, then built",
       {"DELETING", "DELETING", "404", "CREATED"},
       false, 200, 2700,
       {"get DELETING", "get DELETING", "sleep 15", "get 404", kPut, "CreateZarizovImage", "get CREATED"},
       "reused=0 uploaded=1 state=CREATED"},
      {"a build wait whose image vanished restarts once; the second failure is returned",
       {"404"},
       false, 200, 2700,
       {"get 404", kPut, "CreateZarizovImage", "get 404", "get 404", "get 404", "CreateZarizovImage", "get 404"},
       "GetZarizovImage failed with HTTP 404: the service said no image. ResourceNotFoundException \u2014 the image or "
       "ZarizOV does not exist."},
      {"building: waited out and reused", {"CREATING", "CREATING", "CREATED"}, false, 200, 2700,
       {"get CREATING", "get CREATING", "sleep 15", "get CREATED"}, "reused=1 uploaded=0 state=CREATED"},
      {"create refused while another builds: its build awaited",
       {"404", "CREATING", "CREATING", "CREATED"},
       false, 409, 2700,
       {"get 404", kPut, "CreateZarizovImage", "get CREATING", "get CREATING", "sleep 15", "get CREATED"},
       "reused=1 uploaded=1 state=CREATED"},
      {"create refused and the name free: one restart, no second upload, then the create's error",
       {"404"},
       false, 409, 2700,
       {"get 404", kPut, "CreateZarizovImage", "get 404", "get 404", "CreateZarizovImage", "get 404"},
       "ConflictException"},
      {"building with force past the wait: a timeout at the first poll past 60 s",
       {"CREATING"},
       true, 200, 60,
       forced_log,
       "image " + kArn + " did not finish building within 60" + kClientDeadline},
      {"the delete never ends: a timeout after 300 s",
       {"FAILED", "DELETING"},
       false, 200, 2700,
       delete_wait_log,
       "image " + kArn + " was still present after its deletion within 300" + kClientDeadline},
  };
  for (const auto& c : cases) {
    // Declared before the fakes that point to it, so it is destroyed after them, and fresh for
    // each row so that no entries carry over.
    std::vector<std::string> log;
    auto service = std::make_shared<ImageService>();
    service->states.assign(c.states.begin(), c.states.end());
    service->create_status = c.create_status;
    service->log = &log;
    auto clock = std::make_shared<LoggingClock>();
    clock->log = &log;
    // The client gets the logging clock, so the loop's sleeps and its time limits run on the same
    // scripted time.
    control::ControlClient client{Region::us_east_1(), service, clock, std::make_shared<testing::FixedEntropy>(),
                                  control::kDefaultAgentPort};
    Uploads uploads;
    uploads.log = &log;
    const auto p = plan();
    auto task = run_ensure(EnsureCall{client, uploads, p, kArn, "bkt", c.force, Duration::from_secs(c.wait_secs)});
    // The task is driven to its end inside the iteration, while the uploads, the plan and the log
    // are still alive.
    auto result = core::block_on(std::move(task)).take();
    std::string outcome;
    if (result) {
      outcome = "reused=" + std::to_string(result->reused) + " uploaded=" + std::to_string(result->uploaded) +
                " state=" + result->image.state;
      // The URI and the warnings come from the plan, so they are expected even when the image was
      // reused and nothing was uploaded.
      EXPECT_EQ(result->artifact_uri, "s3://bkt/task-0123456789ab/artifact.zip") << c.name;
      EXPECT_EQ(result->warnings, std::vector<std::string>{"skipped x"}) << c.name;
    } else {
      outcome = result.error().message();
      // Reduced to the exception's name, so the row of a refused create does not depend on the
      // rest of the message.
      if (outcome.find("ConflictException") != std::string::npos) outcome = "ConflictException";
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Compares the whole sequence: an extra poll, a missing sleep or an upload after the create
    // fails the row even when the outcome is right.
    EXPECT_EQ(log, c.log) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::image
