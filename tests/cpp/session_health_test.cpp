// The health reply as the client reads it, its reprs, and the wait until the
// daemon is bootstrapped over a scripted backend.
#include <gtest/gtest.h>

#include <chrono>

#include "app/session/health.hpp"
#include "app/session/transport.hpp"
#include "core/shared_runtime.hpp"
#include "session_test_support.hpp"

namespace quorvel {
namespace {

using session::Health;
using testing::ScriptedBackend;

// Decodes a reply that fills in the whole of Health, then compares members and reprs separately,
// because the two cover different things. The extra future_member must be skipped with its nested
// content, so a reply carrying a member the client doesn't know still decodes.
TEST(SessionHealth, DecodesTheFullReply) {
  auto h = session::decode_health(R"({
    "version": "1.4.0", "bootstrapped": true,
    "disk": {"available_bytes": 1000, "reserve_bytes": 10, "under_pressure": false},
    "identity_degraded": false, "identity_repaired": true, "busy": true, "execs": 3,
    "hooks": [{"hook": "run", "fired_at": 1700000000, "handler": null},
              {"hook": "ready", "fired_at": 1700000001,
               "handler": {"exit_code": -1, "signal": 9, "timed_out": true, "duration_ms": 30000, "error": null}}],
    "hooks_dropped": 2,
    "identity_steps": [{"name": "machine-id", "outcome": "failed", "error": "EROFS"}],
    "image_env_keys": 4, "future_member": {"ignored": [1, 2]}
  })");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->version, "1.4.0");
  // The aggregate lists its values in declaration order: available_bytes, reserve_bytes,
  // under_pressure. Reordering the fields of DiskHealth would change what this compares.
  EXPECT_EQ(h->disk, (session::DiskHealth{1000, 10, false}));
  EXPECT_TRUE(h->busy);
  EXPECT_EQ(h->execs, 3u);
  ASSERT_EQ(h->hooks.size(), 2u);
  // A null handler decodes to an empty optional, whereas the second hook has an outcome object.
  // The two hooks cover both shapes.
  EXPECT_FALSE(h->hooks[0].handler.has_value());
  EXPECT_EQ(h->hooks[1].handler, (session::HandlerOutcome{-1, 9, true, 30000, std::nullopt}));
  EXPECT_EQ(h->hooks_dropped, 2u);
  EXPECT_EQ(h->identity_steps, (std::vector<session::IdentityStep>{{"machine-id", "failed", "EROFS"}}));
  EXPECT_EQ(h->image_env_keys, 4u);
  // The repr shows only five members. Disk, hooks and identity steps stay out of it, so they need
  // the separate checks around this line.
  EXPECT_EQ(h->repr(), "Health(version=\"1.4.0\", bootstrapped=true, identity_degraded=false, busy=true, execs=3)");
  EXPECT_EQ(h->hooks[0].repr(), "HookObservation(hook=\"run\", fired_at=1700000000, handler=None)");
  // Optional members print as Some(...) or None and strings are quoted. A null error therefore
  // reads error=None, while exit code -1 reads Some(-1).
  EXPECT_EQ(h->hooks[1].repr(),
            "HookObservation(hook=\"ready\", fired_at=1700000001, handler=HandlerOutcome(exit_code=Some(-1), "
            "signal=Some(9), timed_out=true, duration_ms=30000, error=None))");
  EXPECT_EQ(h->identity_steps[0].repr(), "IdentityStep(name=\"machine-id\", outcome=\"failed\", error=Some(\"EROFS\"))");
}

TEST(SessionHealth, MembersADaemonMayLeaveOut) {
  // Three spellings of one reply: optional members absent, two of them given as null, and the
  // positional array form. The array needs all 11 places in the order of Health's fields, so its
  // third entry is disk and its last is image_env_keys; null there stands for a left-out member.
  const char* minimal[] = {
      R"({"version":"v","bootstrapped":false,"identity_degraded":true,"identity_repaired":false})",
      R"({"version":"v","bootstrapped":false,"identity_degraded":true,"identity_repaired":false,"disk":null,
          "image_env_keys":null})",
      R"(["v",false,null,true,false,null,null,null,null,null,null])",
  };
  for (const char* body : minimal) {
    auto h = session::decode_health(body);
    ASSERT_TRUE(h.ok()) << body << ": " << h.error().message();
    // Absent and null must give equal values: false for busy, 0 for the counts, empty lists, and
    // no value for disk and image_env_keys.
    EXPECT_EQ(*h, (Health{"v", false, std::nullopt, true, false, false, 0, {}, 0, {}, std::nullopt})) << body;
  }
}

TEST(SessionHealth, RefusedReplies) {
  // The expected positions count characters of the raw strings, including the indentation of a
  // second line, so reindenting a body changes its column. A missing field is reported at the
  // brace closing its object: the first body is 72 characters long, hence column 72. A duplicate
  // is reported at the end of the second key, and a bad number at its last digit. 2147483648 is
  // one more than an i32 can hold.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"bootstrapped":true,"identity_degraded":false,"identity_repaired":true})",
       "missing field `version` at line 1 column 72"},
      {R"({"version":"v","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,
           "hooks":[{"hook":"run","fired_at":1,"handler":{"exit_code":0}}]})",
       "missing field `duration_ms` at line 2 column 72"},
      {R"({"version":"v","version":"w"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"v","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,
           "hooks":[{"hook":"run","fired_at":1,"handler":{"exit_code":1.5,"duration_ms":1}}]})",
       "invalid type: floating point `1.5`, expected i32 at line 2 column 73"},
      {R"({"version":"v","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,
           "hooks":[{"hook":"run","fired_at":1,"handler":{"signal":2147483648,"duration_ms":1}}]})",
       "invalid value: integer `2147483648`, expected i32 at line 2 column 77"},
      {R"(["v",true])", "invalid length 2, expected struct Health with 11 elements at line 1 column 10"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto h = session::decode_health(c.body);
    ASSERT_FALSE(h.ok()) << c.body;
    // The whole text is compared, position included, so a change of wording in the decoder fails
    // here even if the reply is still refused.
    EXPECT_EQ(h.error().message(), c.message) << c.body;
  }
}

// Exit code 0 alone is not enough. The second and fourth cases have it and still fail, one because
// timed_out is set and the other because an error is present. The fourth also checks that quotes
// inside an error are escaped in the repr.
TEST(SessionHealth, HandlerOutcomeSucceedsOnlyOnACleanZeroExit) {
  struct Case {
    session::HandlerOutcome outcome;
    bool succeeded;
    const char* repr;
  } cases[] = {
      {{0, std::nullopt, false, 5, std::nullopt}, true,
       "HandlerOutcome(exit_code=Some(0), signal=None, timed_out=false, duration_ms=5, error=None)"},
      {{0, std::nullopt, true, 5, std::nullopt}, false,
       "HandlerOutcome(exit_code=Some(0), signal=None, timed_out=true, duration_ms=5, error=None)"},
      {{std::nullopt, 15, false, 5, std::nullopt}, false,
       "HandlerOutcome(exit_code=None, signal=Some(15), timed_out=false, duration_ms=5, error=None)"},
      {{0, std::nullopt, false, 0, "not \"executable\""}, false,
       "HandlerOutcome(exit_code=Some(0), signal=None, timed_out=false, duration_ms=0, error=Some(\"not "
       "\\\"executable\\\"\"))"},
      {{3, std::nullopt, false, 5, std::nullopt}, false,
       "HandlerOutcome(exit_code=Some(3), signal=None, timed_out=false, duration_ms=5, error=None)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.succeeded(), c.succeeded) << c.repr;
    EXPECT_EQ(c.outcome.repr(), c.repr);
  }
}

// Uses the runtime clock because the bootstrap wait is measured in real time below; ManualClock's
// elapsed time would stand still unless a test moved it. The caller keeps its own pointer to the
// backend so it can read the recorded requests afterwards.
session::Session real_clock_session(std::shared_ptr<ScriptedBackend> backend) {
  auto s = session::Builder("vm", "tok")
               .with_backend(std::move(backend))
               .with_clock(std::make_shared<edges::RuntimeClock>())
               .build(nullptr, nullptr);
  return std::move(s).value();
}

// Holds just the four members a reply can't omit. It differs from kNotReady only in bootstrapped,
// so that flag alone decides between the two outcomes.
constexpr const char* kReady =
    R"({"version":"v","bootstrapped":true,"identity_degraded":false,"identity_repaired":true})";
constexpr const char* kNotReady =
    R"({"version":"v","bootstrapped":false,"identity_degraded":false,"identity_repaired":true})";

// The session is built with the token "tok", yet the request must carry no headers at all. The
// script's second step then gives a 200 whose body can't be decoded.
TEST(SessionHealth, TheHealthReadGoesWithoutTheAgentToken) {
  auto backend = std::make_shared<ScriptedBackend>(std::vector{ScriptedBackend::reply(200, kReady),
                                                               ScriptedBackend::reply(200, "[]")});
  auto s = real_clock_session(backend);
  auto h = core::block_on(session::health(s)).take();
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->bootstrapped);
  // This is a copy taken under the backend's lock, so the second read further down doesn't add to
  // it.
  auto sent = backend->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/v1/health");
  EXPECT_TRUE(sent[0].headers.empty());

  // An empty array is valid JSON and is read as the positional form, so the complaint is about
  // length 0 rather than a missing field. Status 200 doesn't help: the error is of kind Protocol
  // and names the request that got the body.
  auto bad = core::block_on(session::health(s)).take();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "GET /v1/health answered a body this client cannot read: invalid length 0, expected struct Health with "
            "11 elements at line 1 column 2; check /v1/schema for the daemon's protocol version");
  EXPECT_EQ(bad.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(bad.error().wire_kind(), WireKind::ProtocolError);
}

// A 503 or a refused connection keeps the wait going, while a 401 or an undecodable body ends it.
// The backend repeats its last step, so a single not-ready step is enough to run into the timeout.
// The message gives whole seconds, rounded down: 500 ms reads "0s" and 2500 ms reads "2s".
TEST(SessionHealth, BootstrapWait) {
  using S = ScriptedBackend;
  struct Case {
    const char* what;
    std::vector<S::Step> steps;
    Duration timeout;
    // Exact number of health reads. In the timeout cases it depends on the pace of polling, so
    // changing that pace means revisiting these counts.
    std::size_t requests;
    // No value means the wait should succeed. When it is set, kind must be set too, since both are
    // dereferenced in the failure checks.
    std::optional<std::string> error;
    std::optional<ErrorKind> kind;
  } cases[] = {
      {"ready at once", {S::reply(200, kReady)}, Duration::from_secs(5), 1, std::nullopt, std::nullopt},
      {"a 503, a refused connection, then ready",
       {S::reply(503, "starting"), S::fail(session::wire_failure("GET", "/v1/health", "connection refused")),
        S::reply(200, kReady)},
       Duration::from_secs(10), 3, std::nullopt, std::nullopt},
      {"never bootstrapped", {S::reply(200, kNotReady)}, Duration::from_millis(500), 2,
       "the daemon was not bootstrapped within 0s", ErrorKind::Timeout},
      {"a 503 is named as the last error", {S::reply(503, "starting")}, Duration::from_millis(500), 2,
       "the daemon was not bootstrapped within 0s (last error: GET /v1/health -> 503: starting)", ErrorKind::Timeout},
      {"the last error survives a later not-ready reply", {S::reply(503, "starting"), S::reply(200, kNotReady)},
       Duration::from_millis(2500), 3,
       "the daemon was not bootstrapped within 2s (last error: GET /v1/health -> 503: starting)", ErrorKind::Timeout},
      {"a 401 ends the wait at once", {S::reply(503), S::reply(401, "no")}, Duration::from_secs(30), 2,
       "GET /v1/health -> 401: no", ErrorKind::Credentials},
      {"an undecodable reply ends the wait at once", {S::reply(200, "{}")}, Duration::from_secs(30), 1,
       "GET /v1/health answered a body this client cannot read: missing field `version` at line 1 column 2; check "
       "/v1/schema for the daemon's protocol version",
       ErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    // A new backend for each case starts the script at its first step and the request count at
    // zero.
    auto backend = std::make_shared<ScriptedBackend>(c.steps);
    auto s = real_clock_session(backend);
    auto started = std::chrono::steady_clock::now();
    auto h = core::block_on(session::daemon_bootstrap_wait(s, c.timeout)).take();
    // Taken before the checks so that their own time isn't counted as waiting.
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(backend->sent().size(), c.requests) << c.what;
    if (!c.error) {
      ASSERT_TRUE(h.ok()) << c.what << ": " << h.error().message();
      EXPECT_TRUE(h->bootstrapped);
      continue;
    }
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_EQ(h.error().message(), *c.error) << c.what;
    EXPECT_EQ(h.error().kind(), *c.kind) << c.what;
    // Only a timeout has a minimum duration; the other failures are expected well before their 30
    // s limit.
    if (c.kind == ErrorKind::Timeout) {
      EXPECT_FALSE(h.error().wire_kind().has_value());
      // Guards against giving up early, with 20 ms of slack: the 500 ms case must last at least
      // 480 ms. There is no upper bound, so a slow machine doesn't fail the test.
      EXPECT_GE(waited, c.timeout.to_chrono() - std::chrono::milliseconds(20)) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel
