// Exec control over a scripted backend: the requests each operation sends
// (paths with the id percent-encoded, bodies, the poweroff check), the wait
// loop and its deadline, wait-and-acknowledge, run to completion's
// collection with a lost acknowledgment, and its client deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>

#include "app/session/complete.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_calls.hpp"
#include "core/shared_runtime.hpp"
#include "core/system.hpp"
#include "session_test_support.hpp"

namespace quorvel::session {
namespace {

using testing::ScriptedBackend;

// Canned daemon records. kExited and kAcked differ only in their phase, so a test can tell which
// reply a result was built from; kAckedEmpty is an acknowledged record that no longer carries any
// outcome.
const std::string kRunning = R"({"exec_id":"e","phase":"running"})";
const std::string kExited =
    R"({"exec_id":"e","phase":"exited","exit_code":3,"signal":null,"timed_out":false,"stdout":"out","stderr":"","truncated":false,"writers_may_be_alive":false})";
const std::string kAcked =
    R"({"exec_id":"e","phase":"acked","exit_code":3,"signal":null,"timed_out":false,"stdout":"out","stderr":"","truncated":false,"writers_may_be_alive":false})";
const std::string kAckedEmpty = R"({"exec_id":"e","phase":"acked"})";

// Uses the real runtime clock, not a manual one, so tests that run into a deadline take that long
// in real time. The timeout is the session's limit for a single request, which the deadline tests
// expect to be cut down further.
Session session_over(std::shared_ptr<ScriptedBackend> backend, Duration timeout = Duration::from_secs(60)) {
  Builder b("vm.example", "tok");
  b.with_backend(backend).with_clock(std::make_shared<edges::RuntimeClock>()).with_request_timeout(timeout);
  auto s = b.build(nullptr, nullptr);
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return std::move(s).value();
}

// Blocks the calling thread until the task is done, so requests and elapsed time can be checked as
// soon as it returns.
template <class T>
T run(rt::Task<T> task) {
  return core::block_on(std::move(task)).take();
}

// Lists method and path in the order sent. Bodies and headers are left out and need checks of
// their own.
std::vector<std::string> targets(const ScriptedBackend& backend) {
  std::vector<std::string> out;
  for (const auto& r : backend.sent()) out.push_back(std::string(r.method) + " " + r.path);
  return out;
}

// Retryable, as when the connection breaks: the caller cannot know whether the daemon carried the
// request out before the reply was lost.
Error wire_down() { return Error(ErrorKind::Retryable, "connection reset").with_wire_kind(WireKind::Transport); }

// The id "a b/c" has a space and a slash, which must become %20 and %2F. A raw slash would split
// the id into two path segments and address something else.
TEST(ExecControl, EachOperationSendsItsRequestWithTheIdEncoded) {
  // The replies stand in the order of the five calls below: start, get, ack, kill, stdin.
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{
      ScriptedBackend::reply(200, R"({"exec_id":"a b/c","phase":"running"})"), ScriptedBackend::reply(200, kRunning),
      ScriptedBackend::reply(200, kAcked), ScriptedBackend::reply(200, R"({"exec_id":"a b/c","killed":true})"),
      ScriptedBackend::reply(200, R"({"exec_id":"a b/c","written":2,"eof":true})")});
  Session s = session_over(backend);
  exec::ExecOptions options("a b/c", {"echo hi"});
  auto started = run(exec_start(s, options));
  ASSERT_TRUE(started.ok()) << started.error().message();
  ExecRef ref{s, "a b/c"};
  EXPECT_TRUE(run(exec_get(ref)).ok());
  auto acked = run(exec_ack(ref));
  ASSERT_TRUE(acked.ok());
  // The acknowledgment's reply carries the outcome, so the output can be read from it without
  // another request.
  EXPECT_EQ(acked->outcome->stdout_text, "out");
  EXPECT_TRUE(run(exec_kill(ref)).value());
  auto written = run(exec_stdin(ref, "hi", true));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->written, 2u);

  EXPECT_EQ(targets(*backend), (std::vector<std::string>{
                                   "POST /v1/exec/start", "GET /v1/exec/a%20b%2Fc", "POST /v1/exec/a%20b%2Fc/ack",
                                   "POST /v1/exec/a%20b%2Fc/kill", "POST /v1/exec/a%20b%2Fc/stdin"}));
  auto sent = backend->sent();
  EXPECT_EQ(sent[0].body, exec::start_request_body(options));
  // "hi" is the bytes 0x68 0x69, which give "aGk=" in base64. The `true` passed to exec_stdin
  // becomes the "eof" signal in the same request, so the last data and the end of input travel
  // together.
  EXPECT_EQ(sent[4].body, R"({"data_b64":"aGk=","signal":"eof"})");
  EXPECT_EQ(sent[4].headers, (HeaderList{{"Authorization", "Bearer tok"}, {"content-type", "application/json"}}));
}

TEST(ExecControl, PoweroffNeedsTheCapabilityHeader) {
  RozovuResponse health;
  health.status = 200;
  health.body = "{}";
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{
      ScriptedBackend::Step{Result<RozovuResponse>(health)}});
  exec::ExecOptions options("e", {"true"});
  // This flag is what makes exec_start read /v1/health first. The start in the test above, without
  // it, goes out as a single POST.
  options.poweroff_on_exit = true;
  // The health read itself succeeds with status 200. The refusal comes from the header missing in
  // that reply.
  auto refused = run(exec_start(session_over(backend), options));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(refused.error().message(), "poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT");
  EXPECT_EQ(targets(*backend), std::vector<std::string>{"GET /v1/health"});  // no start was sent

  // The first backend was built from a copy of this response, so adding the header now changes
  // only the script of the second one.
  health.headers["quorvel-poweroff-on-exit"] = "1";
  auto capable = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{
      ScriptedBackend::Step{Result<RozovuResponse>(health)},
      ScriptedBackend::reply(200, R"({"exec_id":"e","phase":"running"})")});
  ASSERT_TRUE(run(exec_start(session_over(capable), options)).ok());
  EXPECT_EQ(targets(*capable), (std::vector<std::string>{"GET /v1/health", "POST /v1/exec/start"}));
  EXPECT_TRUE(capable->sent()[0].headers.empty());  // the health read goes without the agent token
}

TEST(ExecControl, UndecodableRepliesNameTheRequest) {
  // "[]" is valid JSON but not an object, so this reaches the decoding of the record and not only
  // the JSON parser, and it does so with a status of 200.
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{ScriptedBackend::reply(200, "[]")});
  auto read = run(exec_get(ExecRef{session_over(backend), "x"}));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().wire_kind(), WireKind::ProtocolError);
  // Only the start and the end of the message are fixed; the part between them depends on the
  // decoder's own wording.
  EXPECT_TRUE(read.error().message().starts_with("GET /v1/exec/x answered a body this client cannot read: "))
      << read.error().message();
  EXPECT_TRUE(read.error().message().ends_with("; check /v1/schema for the daemon's protocol version"));
}

// The script walks through each way a poll can go: 503 is retryable and polled again, "running" is
// polled again, and "exited" ends the wait and triggers the acknowledgment.
TEST(ExecControl, WaitPassesRetryableFailuresAndEndsAtAnExitedRecord) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{
      ScriptedBackend::reply(503, "busy"), ScriptedBackend::reply(200, kRunning), ScriptedBackend::reply(200, kExited),
      ScriptedBackend::reply(200, kAcked)});
  ExecRef ref{session_over(backend), "e"};
  auto done = run(exec_wait_and_ack(ref, Duration::from_secs(10)));
  ASSERT_TRUE(done.ok()) << done.error().message();
  // Acked, not Exited, so the record returned is the one from the acknowledgment's reply and not
  // the last one polled.
  EXPECT_EQ(done->phase, exec::ExecPhase::Acked);
  EXPECT_EQ(targets(*backend), (std::vector<std::string>{"GET /v1/exec/e", "GET /v1/exec/e", "GET /v1/exec/e",
                                                         "POST /v1/exec/e/ack"}));

  // Already acknowledged: no acknowledgment is sent.
  auto acked = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{ScriptedBackend::reply(200, kAckedEmpty)});
  ASSERT_TRUE(run(exec_wait_and_ack(ExecRef{session_over(acked), "e"}, Duration::from_secs(10))).ok());
  // The one request is the read that found the exec already acknowledged.
  EXPECT_EQ(acked->sent().size(), 1u);

  // A refusal that is not retryable ends the wait at once.
  auto refused = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{ScriptedBackend::reply(404, "")});
  auto missing = run(exec_wait(ExecRef{session_over(refused), "x"}, Duration::from_secs(10)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "GET /v1/exec/x -> 404");
}

// Two ways to run out of time. In the first the daemon keeps the exec running; in the second no
// reply ever arrives, so no phase was seen and the message has to say "unknown".
TEST(ExecControl, WaitDeadlineBoundsTheRequestsInsideIt) {
  struct Case {
    const char* what;
    std::vector<ScriptedBackend::Step> steps;
    const char* message;
  } cases[] = {
      {"still running", {ScriptedBackend::reply(200, kRunning)},
       "exec e was still running after 2s; the record and its output are untouched and can be re-polled"},
      {"daemon hangs", {ScriptedBackend::hang()},
       "exec e was still unknown after 2s; the record and its output are untouched and can be re-polled"},
  };
  for (auto& c : cases) {
    auto backend = std::make_shared<ScriptedBackend>(c.steps);
    // Measured with the steady clock, since the session runs on real time and each case lasts
    // about its two seconds.
    const auto began = std::chrono::steady_clock::now();
    auto waited = run(exec_wait(ExecRef{session_over(backend), "e"}, Duration::from_secs(2)));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(waited.ok()) << c.what;
    EXPECT_EQ(waited.error().message(), c.message) << c.what;
    EXPECT_EQ(waited.error().kind(), ErrorKind::Timeout) << c.what;
    EXPECT_EQ(waited.error().wire_kind(), WireKind::ExecTimeout) << c.what;
    // The session's own 60 s request timeout did not apply: the wait ended near its deadline.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    auto sent = backend->sent();
    ASSERT_FALSE(sent.empty());
    // The request must carry the shorter limit itself: at most the 2 s left of the wait, although
    // the session allows 60 s. Otherwise one hanging request could outlast the wait around it.
    EXPECT_LE(*sent[0].timeout, Duration::from_secs(2)) << c.what;
  }
}

TEST(ExecControl, RequestWindowIsTheTimeLeftWithAFloor) {
  auto backend = std::make_shared<ScriptedBackend>();
  Session s = session_over(backend, Duration::from_secs(60));
  const Duration now = s.clock()->elapsed();
  // The window is the smaller of the session's request timeout and the time left: 3600 s left
  // gives 60 s.
  EXPECT_EQ(request_window(s, Duration{now.secs + 3600, now.nanos}), Duration::from_secs(60));
  EXPECT_LE(request_window(s, Duration{now.secs + 5, now.nanos}), Duration::from_secs(5));
  // The real clock has moved on since `now` was read, so the result is slightly below 5 s and can
  // only be held between bounds.
  EXPECT_GT(request_window(s, Duration{now.secs + 5, now.nanos}), Duration::from_secs(4));
  // A deadline of zero cannot lie in the future, so no time is left, and the floor applies instead
  // of a window of zero.
  EXPECT_EQ(request_window(s, Duration{}), kMinimumRequestWindow);
}

TEST(ExecControl, MintedIdsAreUniqueAndWellFormed) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    // Uses the process's real clock and entropy.
    auto options = exec_options(StartKeywords{Command{"true"}}, {core::system_clock(), core::system_entropy()});
    ASSERT_TRUE(options.ok());
    std::string id = options->exec_id;
    ASSERT_EQ(id.size(), 18u);
    ASSERT_TRUE(id.starts_with("x-"));
    // The search starts at index 2 to skip "x-", as "x" is not a hex digit; the 16 characters
    // after it must all be lowercase hex.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    ids.insert(std::move(id));
  }
  // A set drops duplicates, so the full 1000 remain only if no id came up twice.
  EXPECT_EQ(ids.size(), 1000u);
}

// Throws on refused settings, so callers get plain options. The client deadline is the sum of both
// arguments: quick(30, 5) allows 35 s and quick(1, 1) allows 2 s.
complete::RunOptions quick(double timeout_sec, double grace) {
  auto options = complete::run_to_completion_options(timeout_sec, grace);
  if (!options.ok()) throw std::runtime_error(options.error().message());
  return std::move(options).value();
}

TEST(ExecComplete, OptionsFollowTheSecondsRule) {
  auto unbounded = complete::run_to_completion_options(std::nullopt, std::nullopt);
  ASSERT_TRUE(unbounded.ok());
  // Without a timeout there is still a limit, 28,800 s or eight hours, so a run to completion does
  // not wait forever.
  EXPECT_EQ(unbounded->client_deadline, Duration::from_secs(28'800));
  EXPECT_EQ(unbounded->grace, Duration::from_secs(60));
  auto bounded = complete::run_to_completion_options(10.0, 5.0);
  ASSERT_TRUE(bounded.ok());
  // The command's 10 s plus 5 s of grace.
  EXPECT_EQ(bounded->client_deadline, Duration::from_secs(15));
  EXPECT_EQ(bounded->stream.max_reconnects, 20u);
  EXPECT_EQ(bounded->stream.idle_timeout, Duration::from_secs(60));
  // The first pair has a bad timeout with a good grace, the second a good timeout with NaN as
  // grace, so each argument is shown to be checked by itself.
  for (auto [t, g] : {std::pair<double, double>{-1.0, 1.0}, {1.0, std::nan("")}}) {
    auto refused = complete::run_to_completion_options(t, g);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
  }
  // Each value fits in 64 bits of seconds, whose limit is about 1.8e19, but their sum of 3.4e19
  // does not.
  auto huge = complete::run_to_completion_options(1.7e19, 1.7e19);  // saturates instead of wrapping
  ASSERT_TRUE(huge.ok());
  EXPECT_GT(huge->client_deadline, Duration::from_secs(1'000'000'000'000ULL));
}

TEST(ExecComplete, AnAcknowledgmentWhoseReplyWasLostIsNoted) {
  // The stream cannot be followed (the scripted backend does not stream), so
  // the drive waits: exited; the ack's reply is lost; the next read says
  // "acked" with nothing left.
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{
      ScriptedBackend::reply(200, kExited), ScriptedBackend::fail(wire_down()),
      ScriptedBackend::reply(200, kAckedEmpty)});
  auto result = run(complete::drive(ExecRef{session_over(backend), "e"}, quick(30, 5), nullptr));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->phase, exec::ExecPhase::Acked);
  // The exit code 3 was seen in the first read, yet the result is built from the last record,
  // which has no outcome. That is why the run does not count as ok, has no exit code and carries
  // the note.
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->posix_exit_code, std::nullopt);
  EXPECT_EQ(result->notes, std::vector<std::string>{std::string(exec::kLostAckNote)});
  // The acknowledgment is sent once. After its reply is lost the record is read again, and finding
  // it already "acked" settles the matter without a second POST.
  EXPECT_EQ(targets(*backend), (std::vector<std::string>{"GET /v1/exec/e", "POST /v1/exec/e/ack", "GET /v1/exec/e"}));
}

// quick(1, 1) puts the client deadline at 1 + 1 = 2 s, after which the kill and the final
// acknowledgment share 1 s of grace, for about 3 s in all.
TEST(ExecComplete, ADaemonThatStopsAnsweringGivesASynthesizedResultWithinTheGrace) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{ScriptedBackend::hang()});
  const auto began = std::chrono::steady_clock::now();
  auto result = run(complete::drive(ExecRef{session_over(backend), "e"}, quick(1, 1), nullptr));
  const auto took = std::chrono::steady_clock::now() - began;
  // A silent daemon gives a result and not an error. `synthesized` tells the caller that it was
  // made up on the client's side, and the phase stays Running because no reply reported an end.
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(result->synthesized);
  EXPECT_EQ(result->posix_exit_code, 124);
  EXPECT_EQ(result->phase, exec::ExecPhase::Running);
  ASSERT_EQ(result->notes.size(), 1u);
  // Both clean-up steps fail here, as the backend answers neither, and one note reports them
  // together. The check stops where the text of the acknowledgment's own error begins.
  EXPECT_TRUE(result->notes[0].starts_with("the client deadline of 2s expired; the kill failed (POST /v1/exec/e/kill "
                                           "exceeded its request timeout (including proxy authentication)), and the "
                                           "final ack failed ("))
      << result->notes[0];
  // Deadline (2 s) plus grace (1 s), not the session's 60 s request timeout.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The lower bound shows that the grace was really used: a return at the 2 s deadline would fail.
  // It sits 100 ms under the expected 3 s to leave room for timer differences.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
}

// A 404 is an answer from the daemon, so the error is passed on as it is. This differs from the
// silent daemon above, for which a result is synthesized once the deadline is over.
TEST(ExecComplete, ANonRetryableRefusalOfTheFinalWaitIsTheResult) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{ScriptedBackend::reply(404, "")});
  auto result = run(complete::drive(ExecRef{session_over(backend), "e"}, quick(30, 5), nullptr));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "GET /v1/exec/e -> 404");
}

}  // namespace
}  // namespace quorvel::session
