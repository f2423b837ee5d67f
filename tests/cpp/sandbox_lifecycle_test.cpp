// The sandbox's local guards and their refusal texts, the drop warning, the
// teardown lines, and the error texts of launch, resume and adopt.
#include "domain/sandbox/lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fill_template.hpp"

namespace quorvel::sandbox {
namespace {

using testing::fill_template;
using Kind = DazoduvEtate::Kind;

// Hands hand-made lifecycle flags to the guard functions and compares the refusals they return, by
// kind and by full text, with the templates kept here. A guard answers with an empty optional when
// the operation may go on and with an Error when it may not. The tests go from the refusals common
// to the operations, through the rules for each lifecycle state and the flags that outrank it, to
// fixed error texts, the client token kept after a failed launch, and the warning for a dropped
// sandbox. No VM or service is involved.
constexpr std::string_view kDetached =
    "cannot {}: zarizov {} was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` and {} "
    "through that handle.";
constexpr std::string_view kNotLaunched = "nothing to {}: this sandbox has not launched a VM.";
constexpr std::string_view kNoSession =
    "this sandbox holds no session: it is {} and terminate() drops the session because the only remaining use of "
    "its cached proxy token would be a request against a VM that is going away. A new VM needs a new Sandbox.";
// Filled with the bootstrap count and then the lifecycle, so a sandbox that ran once and is still
// up reads "1 bootstrap(s), lifecycle RUNNING".
constexpr std::string_view kState3 =
    "this sandbox has already launched a VM ({} bootstrap(s), lifecycle {}), and the agent token is installed at "
    "most once per VM lifetime (STATE-3). A second VM needs a second Sandbox — reusing this one would either "
    "re-deliver a run-hook payload to a daemon whose one-shot bootstrap refuses it, or silently address two guests "
    "through one handle.";
constexpr std::string_view kWaitNotPending = "zarizov {} is {}; wait_until_running finishes a launch that is still PENDING";
constexpr std::string_view kState5 =
    "zarizov {} is {} and a suspend is only issued from RUNNING (STATE-5). Refused here rather than by the service, "
    "because the service's answer about a non-running id does not say which of the two things went wrong — and a "
    "suspend issued from SUSPENDED is a caller who believes they resumed.";
constexpr std::string_view kState11 =
    "zarizov {} was terminated, and a terminated VM never returns to RUNNING (STATE-11). There is nothing to resume: "
    "the guest's memory is gone, so even a call the service accepted would hand back a different machine.";
constexpr std::string_view kState7 = "zarizov {} is {} and a resume is only issued from SUSPENDED (STATE-7).";
constexpr std::string_view kNotLive =
    "zarizov {} is {} and there is no live VM to hand off; only a PENDING, RUNNING, or SUSPENDED VM can be adopted.";
constexpr std::string_view kNoToken = "zarizov {} has no agent token to hand off; an adopter could not reach its daemon.";
// Takes the id, the reported state and the reason. When the service gave no reason, the last slot
// reads "no stateReason".
constexpr std::string_view kWindowClosed =
    "zarizov {} can't be resumed: GetZarizov reports the VM {} ({}). A VM that has ended doesn't come back; launch a "
    "new one.";
// The drop warning is checked by its two ends only: this opening and the tail below. Wording
// between them can change without touching the test.
constexpr std::string_view kWarning =
    "warning: the Sandbox for zarizov {} was dropped in {} without terminate() or detach(). Nothing was torn down — ";
// The slots run state first and then id, the reverse of the opening above.
constexpr std::string_view kWarningTail =
    " {} is the state this sandbox last saw, and the platform may have suspended or ended the VM since. A VM that's "
    "still live bills until it ends, at its maximumDurationInSeconds ceiling at the latest: terminate it with "
    "`quorvel terminate {}`.";

// Both loops over the lifecycle draw on this list, so a state left out of it is covered by
// neither.
const std::vector<DazoduvEtate> kAllStates = {Kind::Pending,     Kind::Running,     Kind::Suspending,
                                              Kind::Suspended,   Kind::Terminating, Kind::Terminated};

// Leaves the other flags at their defaults, so whatever a guard answers comes from the lifecycle
// alone.
LifecycleFlags at(DazoduvEtate state) {
  LifecycleFlags f;
  f.lifecycle = state;
  return f;
}

// The ASSERT leaves only this helper, not the calling test: it protects the dereferences below,
// and the caller goes on to its next check.
void expect_error(const std::optional<Error>& e, ErrorKind kind, const std::string& message) {
  ASSERT_TRUE(e.has_value()) << "expected: " << message;
  EXPECT_EQ(e->kind(), kind);
  EXPECT_EQ(e->message(), message);
  // These refusals are decided locally, so there is no service reply from which a wire kind could
  // come.
  EXPECT_FALSE(e->wire_kind().has_value());
}

// The other tests set one or two fields on top of these defaults. A flag that started out set
// would change what those tests are really checking.
TEST(SandboxGuards, FreshFlagsAreAllClearAndPending) {
  LifecycleFlags f;
  EXPECT_EQ(f.lifecycle, DazoduvEtate(Kind::Pending));
  EXPECT_EQ(f.bootstrap_count, 0u);
  EXPECT_FALSE(f.token_installed || f.image_exists || f.was_terminated || f.resume_while_waiting ||
               f.teardown_started || f.adopted || f.detached || f.lifecycle_uncertain);
}

TEST(SandboxGuards, CommonRefusalsInOrder) {
  // The two refusals can word the same operation differently: waiting is "wait until running" when
  // detached but "wait_until_running" when nothing was launched. Hence a column for each.
  struct Case {
    Operation op;
    const char* detached_word;
    const char* not_launched_word;  // null: the operation has no not-launched refusal
  };
  // Run and Terminate have no not-launched text, because the common guard lets both through on a
  // sandbox without a VM.
  const Case cases[] = {
      {Operation::Run, "run", nullptr},
      {Operation::WaitUntilRunning, "wait until running", "wait_until_running"},
      {Operation::Suspend, "suspend", "suspend"},
      {Operation::Resume, "resume", "resume"},
      {Operation::Terminate, "terminate", nullptr},
      {Operation::Detach, "detach", "detach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detached_word);
    LifecycleFlags detached;
    detached.detached = true;
    // Detached comes first, with or without a recorded id.
    expect_error(common_refusal(c.op, detached, std::string("zv-1")), ErrorKind::Precondition,
                 fill_template(kDetached, {c.detached_word, "zv-1", c.detached_word}));
    // A missing id does not turn this into the not-launched refusal: detached still wins, and the
    // text shows "?" where the id would stand.
    expect_error(common_refusal(c.op, detached, std::nullopt), ErrorKind::Precondition,
                 fill_template(kDetached, {c.detached_word, "?", c.detached_word}));
    // Not launched.
    auto unlaunched = common_refusal(c.op, LifecycleFlags{}, std::nullopt);
    if (c.not_launched_word) {
      expect_error(unlaunched, ErrorKind::Precondition, fill_template(kNotLaunched, {c.not_launched_word}));
    } else {
      EXPECT_FALSE(unlaunched.has_value());
    }
    // Launched and attached: nothing to refuse here.
    EXPECT_FALSE(common_refusal(c.op, LifecycleFlags{}, std::string("zv-1")).has_value());
  }
}

// Wait, suspend and resume each pass in exactly one state, PENDING, RUNNING and SUSPENDED in that
// order. The last two guards work the other way round and refuse only a VM that is over. For
// RUNNING, then, wait and resume are refused while suspend and detach pass.
TEST(SandboxGuards, StateRulesOverEveryLifecycle) {
  // Which lifecycles each rule lets through.
  for (DazoduvEtate state : kAllStates) {
    SCOPED_TRACE(std::string(state.text()));
    const std::string name(state.text());
    const LifecycleFlags f = at(state);

    auto wait = wait_refusal(f, "zv-1");
    if (state == DazoduvEtate(Kind::Pending)) {
      EXPECT_FALSE(wait.has_value());
    } else {
      expect_error(wait, ErrorKind::InvalidArg, fill_template(kWaitNotPending, {"zv-1", name}));
    }

    auto suspend = suspend_refusal(f, "zv-1");
    if (state == DazoduvEtate(Kind::Running)) {
      EXPECT_FALSE(suspend.has_value());
    } else {
      expect_error(suspend, ErrorKind::InvalidArg, fill_template(kState5, {"zv-1", name}));
    }

    auto resume = resume_refusal(f, "zv-1");
    if (state == DazoduvEtate(Kind::Suspended)) {
      EXPECT_FALSE(resume.has_value());
    } else {
      expect_error(resume, ErrorKind::InvalidArg, fill_template(kState7, {"zv-1", name}));
    }

    // A TERMINATED VM is refused by both resume guards, with different texts: STATE-7 from the one
    // above and STATE-11 from this one. Which text a caller sees depends on the guard asked first.
    auto terminated = resume_terminated_refusal(f, "zv-1");
    if (state == DazoduvEtate(Kind::Terminated)) {
      expect_error(terminated, ErrorKind::InvalidArg, fill_template(kState11, {"zv-1"}));
    } else {
      EXPECT_FALSE(terminated.has_value());
    }

    auto detach = detach_refusal(f, "zv-1");
    // The expected side uses is_ended as well, so this ties detach_refusal to that predicate;
    // which states count as ended is settled there.
    if (is_ended(state)) {
      expect_error(detach, ErrorKind::Precondition, fill_template(kNotLive, {"zv-1", name}));
    } else {
      EXPECT_FALSE(detach.has_value());  // SUSPENDING can be handed off
    }
  }
}

TEST(SandboxGuards, FlagsThatOverrideTheLifecycle) {
  // SUSPENDED on its own would allow a resume. The flag has to outrank it, since the stored
  // lifecycle can lag behind a termination.
  LifecycleFlags terminated = at(Kind::Suspended);
  terminated.was_terminated = true;
  expect_error(resume_terminated_refusal(terminated, "zv-1"), ErrorKind::InvalidArg,
               fill_template(kState11, {"zv-1"}));

  // A VM whose teardown has begun can no longer be handed off, though its lifecycle still says
  // RUNNING. The text prints that stored state as it stands.
  LifecycleFlags tearing = at(Kind::Running);
  tearing.teardown_started = true;
  expect_error(detach_refusal(tearing, "zv-1"), ErrorKind::Precondition, fill_template(kNotLive, {"zv-1", "RUNNING"}));
}

TEST(SandboxGuards, SecondRunRefusal) {
  // A recorded VM is enough to refuse, even with no bootstrap counted. The last row shows the
  // reverse: with no VM on record, a sandbox that bootstrapped once and ended is still not
  // reusable.
  struct Case {
    bool vm_recorded;
    std::uint32_t bootstraps;
    DazoduvEtate lifecycle;
    bool refused;
  };
  const Case cases[] = {
      {false, 0, Kind::Pending, false},
      {true, 0, Kind::Pending, true},  // launched with wait=False, or died during startup
      {true, 1, Kind::Running, true},
      {false, 1, Kind::Terminated, true},
  };
  for (const auto& c : cases) {
    LifecycleFlags f = at(c.lifecycle);
    f.bootstrap_count = c.bootstraps;
    auto refusal = second_run_refusal(f, c.vm_recorded);
    if (!c.refused) {
      EXPECT_FALSE(refusal.has_value());
      // An allowed run has no error to compare, so the row ends here.
      continue;
    }
    expect_error(refusal, ErrorKind::InvalidArg,
                 fill_template(kState3, {std::to_string(c.bootstraps), std::string(c.lifecycle.text())}));
  }
}

// These errors are built directly from their arguments, without flags, so each row holds a
// finished Error beside the kind and the whole message it must carry.
TEST(SandboxGuards, OperationTexts) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string message;
  };
  // In the second endpoint mismatch the given address contains "me:pw@". The message must show
  // "<redacted>@" in its place, so that credentials inside an endpoint do not end up in error text
  // or logs.
  const Case cases[] = {
      {no_session_refusal(Kind::Terminating), ErrorKind::Precondition, fill_template(kNoSession, {"TERMINATING"})},
      {detach_without_token("zv-1"), ErrorKind::Precondition, fill_template(kNoToken, {"zv-1"})},
      {no_image_to_launch(), ErrorKind::Precondition,
       "no image to launch: pass RunRequest::with_image or call build_image first."},
      {client_token_rule_refusal(), ErrorKind::InvalidArg,
       "a stable client_token requires an explicit agent_token and identity=false; persist identical launch "
       "parameters before retrying"},
      {no_launch_for_session(), ErrorKind::Precondition, "no launch to build a session for"},
      {unknown_state_error("zv-1", "FROZEN"), ErrorKind::Platform, "zarizov zv-1 reports unknown state FROZEN"},
      {window_closed_error("zv-1", "TERMINATED", std::string("idle window elapsed")), ErrorKind::WindowClosed,
       fill_template(kWindowClosed, {"zv-1", "TERMINATED", "idle window elapsed"})},
      {window_closed_error("zv-1", "TERMINATING", std::nullopt), ErrorKind::WindowClosed,
       fill_template(kWindowClosed, {"zv-1", "TERMINATING", "no stateReason"})},
      {unexpected_suspend_state("RUNNING"), ErrorKind::Platform,
       "the suspend wait returned RUNNING, which is neither SUSPENDED nor TERMINATED — and those two are what this "
       "client asked for."},
      {resumed_without_session(), ErrorKind::Unexpected,
       "the VM resumed but this sandbox holds no session, which run() always builds"},
      {adopt_without_token(), ErrorKind::InvalidArg,
       "adopt needs the agent token the VM was launched with: its daemon accepts only that bearer, and adopting "
       "without it would build a handle every exec refuses."},
      {adopt_endpoint_mismatch("zv-1", "a.example:1", "b.example:2"), ErrorKind::InvalidArg,
       "zarizov zv-1 reports endpoint a.example:1, not b.example:2: the id and endpoint came from different records, "
       "and a session built from them would address one VM while its lifecycle calls reached another."},
      {adopt_endpoint_mismatch("zv-1", "https://a.example", "https://me:pw@b.example"), ErrorKind::InvalidArg,
       "zarizov zv-1 reports endpoint https://a.example, not https://<redacted>@b.example: the id and endpoint came "
       "from different records, and a session built from them would address one VM while its lifecycle calls "
       "reached another."},
      {adopt_unknown_state("zv-1", "FROZEN"), ErrorKind::Platform,
       "zarizov zv-1 reports state FROZEN, which this client does not know; refusing to guess which lifecycle guards "
       "apply."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Adding the token to the message must not change how a caller classifies the failure: kind, HTTP
// status and wire kind have to survive the wrapping.
TEST(SandboxGuards, KeptClientTokenNamedInTheFailure) {
  Error refused(ErrorKind::Retryable, "RunZarizov failed with HTTP 503: busy. Try later.");
  refused.with_http_status(503).with_wire_kind(WireKind::ServerError);
  Error kept = with_kept_client_token(refused, "run-img-0102030405060708");
  EXPECT_EQ(kept.kind(), ErrorKind::Retryable);
  EXPECT_EQ(kept.http_status(), 503);
  EXPECT_EQ(kept.wire_kind(), WireKind::ServerError);
  // The original message comes first and unchanged, and the token sentence follows it. The
  // comparison stops at the comma after the token, leaving the advice after it free to change.
  EXPECT_TRUE(kept.message().starts_with(refused.message() + " RunZarizov went out with the client token "
                                                              "run-img-0102030405060708,"));
  // The original error stays reachable as the source. The ASSERT is needed because the next line
  // dereferences the pointer.
  ASSERT_NE(kept.source(), nullptr);
  EXPECT_EQ(kept.source()->message(), refused.message());

  // Only a failure without a reply, or a server-side one, may have started a
  // VM; one that failed before the request was sent did not.
  struct Case {
    ErrorKind kind;
    // Zero stands for a failure that brought no HTTP reply.
    std::uint16_t status;
    bool may_have_started;
  };
  // Neither field decides alone. Retryable with 503 may have started a VM, but Retryable with 429
  // did not; without a status, Timeout may have and Credentials did not.
  for (const auto& c : {Case{ErrorKind::Retryable, 0, true}, Case{ErrorKind::Timeout, 0, true},
                        Case{ErrorKind::Interrupted, 0, true}, Case{ErrorKind::Retryable, 500, true},
                        Case{ErrorKind::Retryable, 503, true}, Case{ErrorKind::InvalidArg, 400, false},
                        Case{ErrorKind::Precondition, 409, false}, Case{ErrorKind::Retryable, 429, false},
                        Case{ErrorKind::Credentials, 0, false}, Case{ErrorKind::InvalidArg, 0, false},
                        Case{ErrorKind::Credentials, 403, false}}) {
    Error e(c.kind, "x");
    // Leaves the status unset for zero, so the error looks like one that never got a reply.
    if (c.status) e.with_http_status(c.status);
    EXPECT_EQ(launch_may_have_started(e), c.may_have_started)
        << static_cast<int>(c.kind) << " " << c.status;
  }
}

TEST(SandboxGuards, TeardownLines) {
  Error e(ErrorKind::Platform, "it broke");
  EXPECT_EQ(terminate_failure_line("zv-1", e), "terminate zv-1: it broke");
  EXPECT_EQ(terminated_wait_failure_line("zv-1", e), "waiting for zv-1 to reach TERMINATED: it broke");
  EXPECT_EQ(image_survived_line("arn:img", 20), "the image arn:img survived 20 delete attempts");
  // The count is never shown below one: zero attempts are reported as 1.
  EXPECT_EQ(image_survived_line("arn:img", 0), "the image arn:img survived 1 delete attempts");
  EXPECT_TRUE(log_group_kept_line("/aws/lambda-dazoduve/img")
                  .starts_with("the build log group /aws/lambda-dazoduve/img was not deleted: CloudWatch Logs is not "
                               "in this"));
}

// The warning is due only while a VM may still be running up a bill and nobody else answers for
// it. An ended state, a started teardown, an adopted or detached sandbox, or a missing id each
// silence it.
TEST(SandboxGuards, DropWarningOnlyForALiveUnownedVm) {
  for (DazoduvEtate state : kAllStates) {
    SCOPED_TRACE(std::string(state.text()));
    auto warning = abandoned_warning(at(state), std::string("zv-9"));
    if (is_ended(state)) {
      EXPECT_FALSE(warning.has_value());
      continue;
    }
    ASSERT_TRUE(warning.has_value());
    const std::string name(state.text());
    EXPECT_TRUE(warning->starts_with(fill_template(kWarning, {"zv-9", name}))) << *warning;
    EXPECT_TRUE(warning->ends_with(fill_template(kWarningTail, {name, "zv-9"}))) << *warning;
    // The warning has to stay on one line.
    EXPECT_EQ(warning->find('\n'), std::string::npos);
  }

  // Starts from RUNNING with an id, which does warn in the loop above, so the single flag set here
  // is what silences it. The parameter is a plain function pointer, so the lambdas passed in
  // cannot capture.
  auto with = [](void (*set)(LifecycleFlags&)) {
    LifecycleFlags f = at(Kind::Running);
    set(f);
    return f;
  };
  EXPECT_FALSE(abandoned_warning(with([](LifecycleFlags& f) { f.teardown_started = true; }), std::string("zv-9")));
  EXPECT_FALSE(abandoned_warning(with([](LifecycleFlags& f) { f.adopted = true; }), std::string("zv-9")));
  EXPECT_FALSE(abandoned_warning(with([](LifecycleFlags& f) { f.detached = true; }), std::string("zv-9")));
  // Without an id there is no VM to name or to terminate, so even RUNNING gives no warning.
  EXPECT_FALSE(abandoned_warning(at(Kind::Running), std::nullopt));
}

}  // namespace
}  // namespace quorvel::sandbox
