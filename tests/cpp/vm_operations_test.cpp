// VM operations against a scripted control plane: describe, list with paging,
// suspend, resume with its diagnosis, terminate, the wait for a state, and
// the endpoint-proxy credential.
#include "app/control/vm_operations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"
#include "fill_template.hpp"

namespace quorvel::control {
namespace {

using testing::ControlFixture;
using testing::fill_template;

// A full record holding an explicit null stateReason and no termination time, so the decode test
// covers both ways in which an optional member can be empty. The start time of 1.5 seconds has a
// fraction, which must survive as nanoseconds.
constexpr std::string_view kVmJson =
    R"({"zarizovId":"vm-1","state":"RUNNING","endpoint":"vm-1.proxy.example","imageArn":"arn:img","imageVersion":"1.0",)"
    R"("stateReason":null,"idlePolicy":{"maxIdleDurationSeconds":600,"suspendedDurationSeconds":300,)"
    R"("autoResumeEnabled":true},"maximumDurationInSeconds":3600,"startedAt":1.5})";

// Builds a small record for tests that care about the state and its reason. The arguments are
// pasted in without JSON escaping, so a quote or backslash in either would produce a broken reply.
std::string vm_json(std::string_view state, std::optional<std::string_view> reason = std::nullopt) {
  std::string out = R"({"zarizovId":"vm-1","state":")" + std::string(state) +
                    R"(","endpoint":"e","imageArn":"arn:img","imageVersion":"1")";
  // The object is still open here, which lets this member be appended before the closing brace.
  // With no reason given the member is left out altogether, not written as null.
  if (reason) out += R"(,"stateReason":")" + std::string(*reason) + "\"";
  return out + "}";
}

// Drives the task to its end before returning, then moves the result out. A test can therefore
// read the recorded requests and sleeps on the very next line.
template <class T>
T run(rt::Task<T> task) {
  return core::block_on(std::move(task)).take();
}

// ---- Records ------------------------------------------------------------------------

TEST(ZarizovRecord, StateParsingIsExact) {
  // The last four rows are near misses: lower case, a trailing space, empty text and an unknown
  // word. None may be folded or trimmed into a known state, so parse must return nothing for them.
  const std::pair<std::string_view, std::optional<DazoduvEtate::Kind>> cases[] = {
      {"PENDING", DazoduvEtate::Kind::Pending},         {"RUNNING", DazoduvEtate::Kind::Running},
      {"SUSPENDING", DazoduvEtate::Kind::Suspending},   {"SUSPENDED", DazoduvEtate::Kind::Suspended},
      {"TERMINATING", DazoduvEtate::Kind::Terminating}, {"TERMINATED", DazoduvEtate::Kind::Terminated},
      {"running", std::nullopt},                        {"RUNNING ", std::nullopt},
      {"", std::nullopt},                               {"STOPPED", std::nullopt},
  };
  for (auto [text, kind] : cases) {
    auto parsed = DazoduvEtate::parse(text);
    // Stops the test when one side has a value and the other doesn't; otherwise the dereference of
    // kind below could read an empty optional.
    ASSERT_EQ(parsed.has_value(), kind.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(parsed->kind(), *kind);
      // The kind must turn back into the exact wire spelling it was parsed from.
      EXPECT_EQ(parsed->text(), text);
    }
  }
}

TEST(ZarizovRecord, TimestampsBecomePointsInTime) {
  const double inf = std::numeric_limits<double>::infinity();
  // Seconds split into whole seconds and nanoseconds: 1.5 becomes 1 and 500,000,000. Missing,
  // negative, infinite, NaN and unrepresentably large inputs all give no time instead of an error
  // or a wrapped number. The fractions .5 and .25 are exact in binary, so the nanoseconds can be
  // compared without a tolerance.
  const std::pair<std::optional<double>, std::optional<UnixTime>> cases[] = {
      {std::nullopt, std::nullopt},
      {-1.0, std::nullopt},
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {std::nan(""), std::nullopt},
      {1.5, UnixTime{1, 500'000'000}},
      {0.0, UnixTime{0, 0}},
      {1700000000.25, UnixTime{1700000000, 250'000'000}},
  };
  // The -42 is just a label printed for the row with no input; no row uses it as a real value.
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(point_in_time(seconds), expected) << seconds.value_or(-42);
}

// ---- GetZarizov ---------------------------------------------------------------------

TEST(GetZarizov, DecodesTheRecord) {
  ControlFixture f;
  // Replies are scripted before the call and handed out in the order queued, one per request.
  f.transport->reply(200, std::string(kVmJson));
  auto vm = run(get_zarizov(f.client, "vm-1"));
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  EXPECT_EQ(vm->id, "vm-1");
  EXPECT_EQ(vm->state, "RUNNING");
  EXPECT_EQ(vm->endpoint, "vm-1.proxy.example");
  EXPECT_EQ(vm->state_reason, std::nullopt);
  // The order is maximum idle seconds, suspended seconds, then auto-resume. The two durations
  // differ in the scripted record, so swapping them would fail here.
  EXPECT_EQ(vm->idle_policy, (IdlePolicy{600, 300, true}));
  EXPECT_EQ(vm->maximum_duration_seconds, 3600u);
  EXPECT_EQ(vm->started_at, (UnixTime{1, 500'000'000}));
  EXPECT_EQ(vm->terminated_at, std::nullopt);

  // Has to be an assertion that ends the test, since the next line indexes the first request.
  ASSERT_EQ(f.transport->requests.size(), 1u);
  const auto& r = f.transport->requests[0];
  EXPECT_EQ(r.path, "/2025-09-09/dazoduve/vm-1");
  EXPECT_EQ(r.operation, "GetZarizov");
  EXPECT_EQ(r.method, Method::Get);
  EXPECT_EQ(r.body, std::nullopt);
}

TEST(GetZarizov, AReplyWithoutEndpointIsAPlatformFailureQuotingTheBody) {
  ControlFixture f;
  // Endpoint is the sole required member left out, so the error has to name that one. List items
  // are held to a looser shape: the ListDazoduve replies below carry no endpoint and still decode.
  const std::string body = R"({"zarizovId":"vm-1","state":"RUNNING","imageArn":"a","imageVersion":"1"})";
  f.transport->reply(200, body);
  auto vm = run(get_zarizov(f.client, "vm-1"));
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().kind(), ErrorKind::Platform);
  const auto& m = vm.error().message();
  // Searching backwards from position 0 can match at the very start or not at all, so a result of
  // 0 means "starts with". The other message checks use the same idiom.
  EXPECT_EQ(m.rfind("could not read the GetZarizov response (missing field `endpoint`", 0), 0u) << m;
  EXPECT_NE(m.find("Body: " + body), std::string::npos) << m;
}

TEST(GetZarizov, ARefusedReplyKeepsItsHttpStatus) {
  ControlFixture f;
  f.transport->reply(404, R"({"message":"no such VM"})");
  auto vm = run(get_zarizov(f.client, "vm-1"));
  ASSERT_FALSE(vm.ok());
  // The status stays readable beside the kind, so a caller can tell a VM that doesn't exist from
  // other platform failures without parsing the message.
  EXPECT_EQ(vm.error().http_status(), 404);
  EXPECT_EQ(vm.error().kind(), ErrorKind::Platform);
}

TEST(VmOperations, IdentifiersAreCheckedBeforeAnythingIsSent) {
  // One character over the limit; the 256-character identifier at the end of the test is the
  // longest that passes.
  const std::string too_long(257, 'v');
  for (const std::string& id : {std::string(), too_long}) {
    ControlFixture f;
    // The token call is given an empty port list, which is an error in itself, of kind
    // Precondition. Getting InvalidArg instead shows that the identifier is checked before the
    // ports.
    const Error errors[] = {
        run(get_zarizov(f.client, id)).error(),
        run(suspend_zarizov(f.client, id)).error(),
        run(resume_zarizov(f.client, id)).error(),
        run(terminate_zarizov(f.client, id)).error(),
        run(create_zarizov_auth_token(f.client, id, {})).error(),
    };
    for (const Error& e : errors) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(e.message().rfind("zarizovIdentifier is ", 0), 0u) << e.message();
    }
    // Checked once after all five calls, so a request sent by any one of them would show up here.
    EXPECT_TRUE(f.transport->requests.empty());
  }
  ControlFixture f;
  f.transport->reply(200, vm_json("RUNNING"));
  EXPECT_TRUE(run(get_zarizov(f.client, std::string(256, 'v'))).ok());
}

// ---- ListDazoduve ---------------------------------------------------------------------

TEST(ListDazoduve, FollowsEveryPageAndMergesRepeatedIds) {
  ControlFixture f;
  // Item b appears here as PENDING and again on the third page as RUNNING with another image,
  // which sets up the merge checked below.
  f.transport->reply(200, R"({"items":[{"zarizovId":"a","state":"RUNNING","imageArn":"i","imageVersion":"1"},)"
                          R"({"zarizovId":"b","state":"PENDING","imageArn":"i","imageVersion":"1"}],"nextToken":"t 1"})");
  // An empty page that still carries a token. The listing must go on, because the end is marked by
  // a missing nextToken and not by a page without items.
  f.transport->reply(200, R"({"items":[],"nextToken":"t2"})");
  f.transport->reply(200, R"({"items":[{"zarizovId":"c","state":"RUNNING","imageArn":"i","imageVersion":"1"},)"
                          R"({"zarizovId":"b","state":"RUNNING","imageArn":"j","imageVersion":"2"}]})");
  auto items = run(list_dazoduve(f.client, std::string("img/x"), std::string("1.0")));
  ASSERT_TRUE(items.ok()) << items.error().message();
  // A repeated id keeps the place where it was first seen but takes the later contents: b stays
  // second, between a and c, with image j and version 2 from the third page.
  const std::vector<ZarizovItemWire> expected = {
      {"a", "RUNNING", "i", "1"}, {"b", "RUNNING", "j", "2"}, {"c", "RUNNING", "i", "1"}};
  EXPECT_EQ(*items, expected);

  // The filters go out again with each page and the token is added after them. Values are
  // percent-encoded: the slash in img/x becomes %2F, and the space in "t 1" becomes %20, not a
  // plus sign.
  const std::string base = "/2025-09-09/dazoduve?imageIdentifier=img%2Fx&imageVersion=1.0";
  ASSERT_EQ(f.transport->requests.size(), 3u);
  EXPECT_EQ(f.transport->requests[0].path, base);
  EXPECT_EQ(f.transport->requests[1].path, base + "&nextToken=t%201");
  EXPECT_EQ(f.transport->requests[2].path, base + "&nextToken=t2");
  for (const auto& r : f.transport->requests) {
    EXPECT_EQ(r.operation, "ListDazoduve");
    EXPECT_EQ(r.method, Method::Get);
  }
}

TEST(ListDazoduve, QueryHoldsOnlyTheFiltersGiven) {
  // A filter that isn't given leaves its parameter out instead of sending it empty, and with
  // neither filter the path has no question mark at all.
  const struct {
    std::optional<std::string> image;
    std::optional<std::string> version;
    std::string path;
  } cases[] = {
      {std::nullopt, std::nullopt, "/2025-09-09/dazoduve"},
      {std::nullopt, std::string("2"), "/2025-09-09/dazoduve?imageVersion=2"},
      {std::string("arn:a"), std::nullopt, "/2025-09-09/dazoduve?imageIdentifier=arn%3Aa"},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    f.transport->reply(200, R"({"items":[]})");
    auto items = run(list_dazoduve(f.client, c.image, c.version));
    ASSERT_TRUE(items.ok());
    EXPECT_TRUE(items->empty());
    ASSERT_EQ(f.transport->requests.size(), 1u);
    EXPECT_EQ(f.transport->requests[0].path, c.path);
  }
}

TEST(ListDazoduve, ATokenHandedBackAgainStopsTheListing) {
  ControlFixture f;
  // The tokens come back as t, u, t. The repeat isn't next to its first use, so comparing each
  // token with the previous one alone would miss it; the listing has to remember the tokens it has
  // already seen.
  f.transport->reply(200, R"({"items":[],"nextToken":"t"})");
  f.transport->reply(200, R"({"items":[],"nextToken":"u"})");
  f.transport->reply(200, R"({"items":[],"nextToken":"t"})");
  f.transport->reply(200, R"({"items":[]})");  // never reached
  auto items = run(list_dazoduve(f.client, std::nullopt, std::nullopt));
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().kind(), ErrorKind::Platform);
  // Three pages were read when t turned up again: the first without a token, the second with t,
  // the third with u. The repeated token is refused before it is sent, hence three requests below.
  EXPECT_EQ(items.error().message(),
            "ListDazoduve answered with the nextToken \"t\" a second time, after 3 page(s). Following it would read "
            "the same pages forever, so the listing was stopped; the service's paging is inconsistent, and retrying "
            "later may read it whole.");
  EXPECT_EQ(f.transport->requests.size(), 3u);
}

TEST(ListDazoduve, AFailedPageFailsTheListing) {
  ControlFixture f;
  f.transport->reply(200, R"({"items":[{"zarizovId":"a","state":"RUNNING","imageArn":"i","imageVersion":"1"}],)"
                          R"("nextToken":"t"})");
  // This item lacks its state, so the second page can't be decoded. Item a from the sound first
  // page isn't returned either: callers get a whole listing or an error, not a part that looks
  // complete.
  f.transport->reply(200, R"({"items":[{"zarizovId":"a"}]})");
  auto items = run(list_dazoduve(f.client, std::nullopt, std::nullopt));
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(items.error().message().rfind("could not read the ListDazoduve response (missing field `state`", 0), 0u)
      << items.error().message();
}

// ---- Suspend, resume, terminate -----------------------------------------------------

TEST(VmLifecycle, RequestsAndBodies) {
  ControlFixture f;
  // The three success replies hold text that isn't JSON, or nothing at all. These operations go by
  // the status alone, so a body that can't be parsed must not turn a success into a failure.
  f.transport->reply(200, "not json at all");
  f.transport->reply(202, "");
  f.transport->reply(204, "");
  // The space in the identifier shows that it is encoded as a path segment (vm%201). The order of
  // these calls matters, because the requests are compared by index below.
  EXPECT_TRUE(run(suspend_zarizov(f.client, "vm 1")).ok());
  EXPECT_TRUE(run(resume_zarizov(f.client, "vm 1")).ok());
  EXPECT_TRUE(run(terminate_zarizov(f.client, "vm 1")).ok());
  // Suspend and resume post an empty JSON object, while terminate sends no body, which is
  // different from sending an empty one.
  const struct {
    std::string path;
    std::string_view operation;
    Method method;
    std::optional<std::string> body;
  } expected[] = {
      {"/2025-09-09/dazoduve/vm%201/suspend", "SuspendZarizov", Method::Post, std::string("{}")},
      {"/2025-09-09/dazoduve/vm%201/resume", "ResumeZarizov", Method::Post, std::string("{}")},
      {"/2025-09-09/dazoduve/vm%201", "TerminateZarizov", Method::Delete, std::nullopt},
  };
  ASSERT_EQ(f.transport->requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = f.transport->requests[i];
    EXPECT_EQ(r.path, expected[i].path);
    EXPECT_EQ(r.operation, expected[i].operation);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.body, expected[i].body);
  }
}

// The slots take the identifier, the state and the state reason, in that order. The template is
// filled for whole-message comparison, so any change of wording in the operation has to be made
// here too.
constexpr std::string_view kWindowClosed =
    "zarizov {} can't be resumed: the service refused ResumeZarizov, and GetZarizov reports the VM {} ({}). A VM "
    "that has ended doesn't come back; launch a new one.";

TEST(VmLifecycle, ResumeDiagnosesAVmThatHasEnded) {
  struct Case {
    std::string label;
    std::uint16_t resume_status;
    std::optional<std::pair<std::uint16_t, std::string>> get_reply;  // none: GetZarizov not expected
    ErrorKind kind;
    std::string message_start;
  };
  // After a 409 or 400, resume reads the VM to find out why. A state of TERMINATING or TERMINATED
  // turns the refusal into WindowClosed; a suspended VM, an unknown state or a failed read leaves
  // the first error standing. A 403 is a credentials matter that the VM's state can't explain, so
  // no read follows.
  const Case cases[] = {
      {"still suspended", 409, std::pair<std::uint16_t, std::string>{200, vm_json("SUSPENDED")}, ErrorKind::Platform,
       "ResumeZarizov failed with HTTP 409"},
      {"terminating", 409, std::pair<std::uint16_t, std::string>{200, vm_json("TERMINATING", "idle too long")},
       ErrorKind::WindowClosed, fill_template(kWindowClosed, {"vm-1", "TERMINATING", "idle too long"})},
      {"terminated", 409, std::pair<std::uint16_t, std::string>{200, vm_json("TERMINATED")}, ErrorKind::WindowClosed,
       fill_template(kWindowClosed, {"vm-1", "TERMINATED", "no stateReason"})},
      {"describe fails", 409, std::pair<std::uint16_t, std::string>{404, ""}, ErrorKind::Platform,
       "ResumeZarizov failed with HTTP 409"},
      {"unknown state", 400, std::pair<std::uint16_t, std::string>{200, vm_json("GONE")}, ErrorKind::Platform,
       "ResumeZarizov failed with HTTP 400"},
      {"not a platform refusal", 403, std::nullopt, ErrorKind::Credentials, "ResumeZarizov failed with HTTP 403"},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    // The refusal is queued first because resume is sent first; the describe reply is consumed by
    // the follow-up read.
    f.transport->reply(c.resume_status, "");
    if (c.get_reply) f.transport->reply(c.get_reply->first, c.get_reply->second);
    auto resumed = run(resume_zarizov(f.client, "vm-1"));
    ASSERT_FALSE(resumed.ok()) << c.label;
    const Error& e = resumed.error();
    EXPECT_EQ(e.kind(), c.kind) << c.label;
    EXPECT_EQ(e.message().rfind(c.message_start, 0), 0u) << c.label << ": " << e.message();
    // The request count is what proves whether the diagnosis ran: two requests with it, one
    // without.
    EXPECT_EQ(f.transport->requests.size(), c.get_reply ? 2u : 1u) << c.label;
    // In these rows message_start holds the complete message, so equality is checked on top of the
    // prefix. The service's own refusal must stay reachable as the source, with its 409, since the
    // new message doesn't quote the status.
    if (c.kind == ErrorKind::WindowClosed) {
      EXPECT_EQ(e.message(), c.message_start) << c.label;
      ASSERT_NE(e.source(), nullptr) << c.label;
      EXPECT_EQ(e.source()->http_status(), 409) << c.label;
      EXPECT_EQ(e.source()->message().rfind("ResumeZarizov failed with HTTP 409", 0), 0u) << c.label;
      EXPECT_EQ(f.transport->requests[1].operation, "GetZarizov");
    } else {
      // The diagnosis must not replace the error it tried to explain: in the "describe fails" row
      // the caller sees the 409 from the resume, not the 404 from the read.
      EXPECT_EQ(e.http_status(), c.resume_status) << c.label;
    }
  }
}

// ---- Waiting for a state ------------------------------------------------------------

constexpr std::string_view kLaunchDied =
    "zarizov {} reached {} before {}: {}. A VM that reaches a terminal state before RUNNING died during startup, "
    "and for a hook-serving daemon that almost always means a lifecycle hook failed — the stateReason above is the "
    "only evidence left, because the VM is gone (docs/PLATFORM.md, 'ZarizOV states, and terminal states reached "
    "before RUNNING').";

TEST(WaitForState, ReturnsOnTheFirstWantedStateWithoutSleeping) {
  ControlFixture f;
  f.transport->reply(200, vm_json("RUNNING"));
  // The lists are the wanted states and then the states to fail on; the durations are the timeout
  // and then the polling interval. Both durations have the same type, so swapping them would still
  // compile.
  auto vm = run(wait_for_zarizov_state(f.client, "vm-1", {"RUNNING"}, {"TERMINATED"}, Duration::from_secs(300),
                                       Duration::from_secs(5), *f.clock));
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->state, "RUNNING");
  // The state is read before the first sleep, so a VM that is already there costs one request and
  // no waiting.
  EXPECT_TRUE(f.clock->sleeps.empty());
  EXPECT_EQ(f.transport->requests.size(), 1u);
}

TEST(WaitForState, PollsAtTheIntervalUntilWanted) {
  ControlFixture f;
  f.transport->reply(200, vm_json("PENDING"));
  f.transport->reply(200, vm_json("PENDING"));
  f.transport->reply(200, vm_json("SUSPENDED"));
  // Either wanted state ends the wait, and the empty second list means no state counts as a
  // failure. Three reads need two sleeps, one between each pair.
  auto vm = run(wait_for_zarizov_state(f.client, "vm-1", {"RUNNING", "SUSPENDED"}, {}, Duration::from_secs(300),
                                       Duration::from_secs(5), *f.clock));
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->state, "SUSPENDED");
  EXPECT_EQ(f.clock->sleeps, (std::vector<Duration>{Duration::from_secs(5), Duration::from_secs(5)}));
}

TEST(WaitForState, AFailOnStateIsLaunchDied) {
  // The second row leaves the reason out of the record; the message must then say so in words
  // instead of ending in a blank.
  const struct {
    std::optional<std::string_view> reason;
    std::string_view shown;
  } cases[] = {{std::string_view("hook ready timed out"), "hook ready timed out"}, {std::nullopt, "no stateReason"}};
  for (const auto& c : cases) {
    ControlFixture f;
    f.transport->reply(200, vm_json("PENDING"));
    // The VM goes from PENDING straight to a fail-on state, so the wait must end on the second
    // read, long before its 300 seconds are up.
    f.transport->reply(200, vm_json("TERMINATED", c.reason));
    auto vm = run(wait_for_zarizov_state(f.client, "vm-1", {"RUNNING"}, {"TERMINATING", "TERMINATED"},
                                         Duration::from_secs(300), Duration::from_secs(5), *f.clock));
    ASSERT_FALSE(vm.ok());
    EXPECT_EQ(vm.error().kind(), ErrorKind::LaunchDied);
    // The wanted states are shown as a quoted, bracketed list even when there is just one.
    EXPECT_EQ(vm.error().message(), fill_template(kLaunchDied, {"vm-1", "TERMINATED", "[\"RUNNING\"]", c.shown}));
  }
}

TEST(WaitForState, TimeoutNamesTheLastStateAndTheTimeWaited) {
  ControlFixture f;
  // Gives PENDING, PENDING, SUSPENDING, SUSPENDING, so the error has to name the latest state and
  // not the first one seen.
  for (int i = 0; i < 4; ++i) f.transport->reply(200, vm_json(i < 2 ? "PENDING" : "SUSPENDING"));
  auto vm = run(wait_for_zarizov_state(f.client, "vm-1", {"RUNNING", "SUSPENDED"}, {}, Duration::from_secs(10),
                                       Duration::from_secs(4), *f.clock));
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().kind(), ErrorKind::Timeout);
  // Polls at 0, 4, 8 and 12 s: the sleep is not shortened near the deadline.
  EXPECT_EQ(vm.error().message(),
            "zarizov vm-1 never reached [\"RUNNING\", \"SUSPENDED\"] (last state SUSPENDING) within 12s. This is a "
            "client-side deadline: nothing was cancelled, so the resource is in whatever state the service last "
            "reported.");
  EXPECT_EQ(f.transport->requests.size(), 4u);
  // One sleep fewer than reads: once the deadline has passed, the wait ends without sleeping
  // again.
  EXPECT_EQ(f.clock->sleeps.size(), 3u);
}

TEST(WaitForState, AFailedReadEndsTheWait) {
  ControlFixture f;
  f.transport->reply(200, vm_json("PENDING"));
  // A refused read is passed on at once with its own kind. It isn't retried, though nearly all of
  // the 300 seconds remain, and it isn't reported as a timeout.
  f.transport->reply(403, R"({"message":"denied"})");
  auto vm = run(wait_for_zarizov_state(f.client, "vm-1", {"RUNNING"}, {}, Duration::from_secs(300),
                                       Duration::from_secs(5), *f.clock));
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().kind(), ErrorKind::Credentials);
  EXPECT_EQ(f.transport->requests.size(), 2u);
}

// ---- Endpoint-proxy credentials -------------------------------------------------------

TEST(AuthToken, BodyPathAndResult) {
  ControlFixture f;
  // Deliberately a port that isn't among those requested below, so the result shows that the
  // token's port comes from the client's setting and not from the list.
  f.client.agent_port = 9100;
  f.transport->reply(200, R"({"authToken":{"X-aws-proxy-auth":"secret","X-other":"o"}})");
  auto token = run(create_zarizov_auth_token(
      f.client, "vm-1", {AllowedPort::port(9000), AllowedPort::range(8000, 8010), AllowedPort::all_ports()}));
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->header_value, "secret");
  EXPECT_EQ(token->port, 9100);
  // The whole map from the reply is kept, including the entry that isn't the proxy credential.
  EXPECT_EQ(token->minted, (json::TextMap{{"X-aws-proxy-auth", "secret"}, {"X-other", "o"}}));

  ASSERT_EQ(f.transport->requests.size(), 1u);
  const auto& r = f.transport->requests[0];
  EXPECT_EQ(r.path, "/2025-09-09/dazoduve/vm-1/auth-token");
  EXPECT_EQ(r.operation, "CreateZarizovAuthToken");
  EXPECT_EQ(r.method, Method::Post);
  // Compared as text, so the order of members and the lack of spaces count. The ports keep the
  // order given, and each of the three forms has its own shape: a number, a start and end pair, or
  // an empty object.
  EXPECT_EQ(r.body, std::string(R"({"expirationInMinutes":60,"allowedPorts":[{"port":9000},)"
                                R"({"range":{"startPort":8000,"endPort":8010}},{"allPorts":{}}]})"));

  // Gives the credential and the port it is meant for. X-other isn't among these two headers; it
  // is found in the minted map alone.
  const auto headers = proxy_auth_headers(*token);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "X-aws-proxy-auth");
  EXPECT_EQ(headers[0].value, "secret");
  EXPECT_EQ(headers[1].name, "X-aws-proxy-port");
  EXPECT_EQ(headers[1].value, "9100");
}

TEST(AuthToken, AgentPortMintAsksForThatPortAlone) {
  ControlFixture f;
  f.transport->reply(200, R"({"authToken":{"X-aws-proxy-auth":"v"}})");
  auto token = run(create_agent_port_auth_token(f.client, "vm-1"));
  ASSERT_TRUE(token.ok());
  // No port is set in this test, so 9000 is the fixture client's own agent port. It must appear
  // both in the result and as the single allowed port in the body.
  EXPECT_EQ(token->port, 9000);
  EXPECT_EQ(f.transport->requests[0].body, std::string(R"({"expirationInMinutes":60,"allowedPorts":[{"port":9000}]})"));
  AllowedPort only_all[] = {AllowedPort::all_ports()};
  EXPECT_EQ(auth_token_body({only_all[0]}), R"({"expirationInMinutes":60,"allowedPorts":[{"allPorts":{}}]})");
}

TEST(AuthToken, LocalRefusalsSendNothing) {
  constexpr std::string_view kPort0 =
      "{} is 0, under the PortNumber minimum of 1 (service model 2025-09-09). Port 0 means 'let the kernel choose' "
      "to a listener and is not a port the platform can forward to — a proxy token minted for it authorizes nothing, "
      "and an image whose hooks block names it has no reachable hook endpoint. Name the port the daemon actually "
      "listens on (9000 by default).";
  // An empty list is a Precondition error, while a zero port is InvalidArg with the offending
  // member named. The third row puts a valid port first, so checking the first entry alone
  // wouldn't be enough; the last shows that a range's end is checked as well as its start.
  const struct {
    std::vector<AllowedPort> ports;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{}, ErrorKind::Precondition,
       "a proxy token must allow at least one port ('allowedPorts' declares min: 1). Name the ports this token is for "
       "— the agent port plus any workload port reached through the endpoint."},
      {{AllowedPort::port(0)}, ErrorKind::InvalidArg, fill_template(kPort0, {"allowedPorts[].port"})},
      {{AllowedPort::port(1), AllowedPort::range(0, 5)}, ErrorKind::InvalidArg,
       fill_template(kPort0, {"allowedPorts[].range.startPort"})},
      {{AllowedPort::range(5, 0)}, ErrorKind::InvalidArg, fill_template(kPort0, {"allowedPorts[].range.endPort"})},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    auto token = run(create_zarizov_auth_token(f.client, "vm-1", c.ports));
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().kind(), c.kind);
    EXPECT_EQ(token.error().message(), c.message);
    // No reply was scripted, as none is needed: the ports are refused before the transport is
    // touched.
    EXPECT_TRUE(f.transport->requests.empty());
  }
  // A range is not checked for its order.
  ControlFixture f;
  f.transport->reply(200, R"({"authToken":{"X-aws-proxy-auth":"v"}})");
  EXPECT_TRUE(run(create_zarizov_auth_token(f.client, "vm-1", {AllowedPort::range(9, 3)})).ok());
}

TEST(AuthToken, HeaderNameIsMatchedIgnoringCase) {
  // Case is ignored, but an exact spelling wins over another one even when the other comes first
  // in the reply. The whole name must match, so a key that merely begins with the header name
  // doesn't count. When nothing matches, the keys are listed sorted: b, a in the reply becomes a,
  // b.
  const struct {
    std::string reply;
    std::optional<std::string> value;
    std::string keys;  // when missing
  } cases[] = {
      {R"({"authToken":{"x-aws-proxy-auth":"lower"}})", std::string("lower"), ""},
      {R"({"authToken":{"X-AWS-PROXY-AUTH":"upper","X-aws-proxy-auth":"exact"}})", std::string("exact"), ""},
      {R"({"authToken":{"b":"1","a":"2"}})", std::nullopt, R"(["a", "b"])"},
      {R"({"authToken":{}})", std::nullopt, "[]"},
      {R"({"authToken":{"X-aws-proxy-auth-x":"v"}})", std::nullopt, R"(["X-aws-proxy-auth-x"])"},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    f.transport->reply(200, c.reply);
    auto token = run(create_zarizov_auth_token(f.client, "vm-1", {AllowedPort::port(9000)}));
    if (c.value) {
      ASSERT_TRUE(token.ok()) << c.reply;
      EXPECT_EQ(token->header_value, *c.value);
      // Leaves this row here, since the checks below apply to replies without a usable key.
      continue;
    }
    ASSERT_FALSE(token.ok()) << c.reply;
    // The kind and the wire kind together tell a caller that the mint itself fell short and may be
    // tried again.
    EXPECT_EQ(token.error().kind(), ErrorKind::Retryable);
    EXPECT_EQ(token.error().wire_kind(), WireKind::AuthTokenMint);
    // The message lists the keys and not their values, which may be secrets.
    EXPECT_EQ(token.error().message(),
              "the CreateZarizovAuthToken response carried no X-aws-proxy-auth key. The authToken member is a map, not "
              "a string, and that key is the header value (keys present: " +
                  c.keys + ").");
  }
}

// Every minted header is sent as it is, so one that would break the message
// (or let a value inject a header of its own) is refused at the mint.
TEST(AuthToken, AMintedHeaderNoRequestCanCarryIsRefused) {
  const struct {
    std::string reply;
    // Has to be optional because an empty name is a real case: the last row expects a refusal
    // naming "", which an empty string used as a marker couldn't tell apart from no refusal.
    std::optional<std::string> name;  // the header refused; none when the mint is sound
  } cases[] = {
      {R"({"authToken":{"X-aws-proxy-auth":"v","X-other":"o"}})", std::nullopt},
      {R"({"authToken":{"X-aws-proxy-auth":"v\r\nX-injected: 1"}})", "X-aws-proxy-auth"},
      {R"({"authToken":{"X-aws-proxy-auth":"v\n"}})", "X-aws-proxy-auth"},
      {R"({"authToken":{"X-aws-proxy-auth":"v\u0000"}})", "X-aws-proxy-auth"},
      {R"({"authToken":{"X-aws-proxy-auth":"v","X-other":"o\r"}})", "X-other"},
      {R"({"authToken":{"X-aws-proxy-auth":"v","X other":"o"}})", "X other"},
      {R"({"authToken":{"X-aws-proxy-auth":"v","":"o"}})", ""},
  };
  for (const auto& c : cases) {
    ControlFixture f;
    f.transport->reply(200, c.reply);
    auto token = run(create_zarizov_auth_token(f.client, "vm-1", {AllowedPort::port(9000)}));
    if (!c.name) {
      ASSERT_TRUE(token.ok()) << c.reply << ": " << token.error().message();
      continue;
    }
    ASSERT_FALSE(token.ok()) << c.reply;
    EXPECT_EQ(token.error().kind(), ErrorKind::Retryable);
    EXPECT_EQ(token.error().wire_kind(), WireKind::AuthTokenMint);
    // The header is quoted by name, so the refusal shows which entry was at fault when the reply
    // carries several.
    EXPECT_EQ(token.error().message(), "the CreateZarizovAuthToken response carried the header \"" + *c.name +
                                           "\" with a name or a value no HTTP header can carry (a line break, a NUL "
                                           "byte, or a character a header name cannot hold); minting again gives a "
                                           "fresh credential.");
    // The value, a secret, is never quoted.
    EXPECT_EQ(token.error().message().find("X-injected"), std::string::npos);
  }
}

TEST(AuthToken, AnUndecodableReplyNamesTheRecord) {
  ControlFixture f;
  // Here authToken is a string where a map is required. That is a reply of the wrong shape and
  // gives Platform, unlike a well-formed map without the key, which gives Retryable.
  f.transport->reply(200, R"({"authToken":"flat string"})");
  auto token = run(create_zarizov_auth_token(f.client, "vm-1", {AllowedPort::port(9000)}));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().kind(), ErrorKind::Platform);
  // The match stops at the opening bracket, leaving the decoder free to word its own detail.
  EXPECT_EQ(token.error().message().rfind("could not read the CreateZarizovAuthToken response (", 0), 0u);
}

}  // namespace
}  // namespace quorvel::control
