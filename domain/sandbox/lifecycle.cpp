/*
 * Decides from the tracked flags whether a lifecycle operation may go ahead, and words the errors
 * and report lines that operations hand back. The guards only read the flags, and an empty
 * optional means proceed. common_refusal belongs before an operation's own rule, because most of
 * those rules take a plain id and so assume a VM is recorded. A handle with nothing usable behind
 * it gets a Precondition error, while a run, wait, suspend or resume in the wrong state gets
 * InvalidArg.
 */
#include "domain/sandbox/lifecycle.hpp"

#include <utility>

#include "domain/url.hpp"

namespace quorvel::sandbox {
namespace {

using Kind = DazoduvEtate::Kind;

// Makes an owned string because the messages are joined with +, which does not accept a
// string_view next to a std::string before C++26.
std::string text_of(DazoduvEtate state) { return std::string(state.text()); }

Error precondition(std::string message) { return Error(ErrorKind::Precondition, std::move(message)); }

}  // namespace

std::string_view detached_word(Operation op) {
  // There is no default case, so a compiler with switch warnings enabled can point out an
  // operation added to the enum without a word here.
  switch (op) {
    case Operation::Run: return "run";
    case Operation::WaitUntilRunning: return "wait until running";
    case Operation::Suspend: return "suspend";
    case Operation::Resume: return "resume";
    case Operation::Terminate: return "terminate";
    case Operation::Detach: return "detach";
  }
  // Reached only if op holds a value outside the listed operations; without it control would run
  // off the end of a function that must return.
  return "run";
}

// Only the wait is spelled differently, as an identifier instead of a phrase. The other operations
// share the detached word, so changing one there changes both messages.
std::string_view not_launched_word(Operation op) {
  if (op == Operation::WaitUntilRunning) return "wait_until_running";
  return detached_word(op);
}

// Defined as the negation of is_ended, so a state is on exactly one side. A kind added later
// counts as live until is_ended names it.
bool below_terminating(DazoduvEtate state) { return !is_ended(state); }

bool is_ended(DazoduvEtate state) { return state.kind() == Kind::Terminating || state.kind() == Kind::Terminated; }

// ---- Refusals of every operation ------------------------------------------------

Error detached_refusal(Operation op, const std::optional<std::string>& zarizov_id) {
  const std::string_view word = detached_word(op);
  std::string m = "cannot ";
  m += word;
  m += ": zarizov ";
  // The id can be missing here because common_refusal tests for detachment before it tests for an
  // id; the question mark keeps the sentence whole.
  m += zarizov_id ? std::string_view(*zarizov_id) : std::string_view("?");
  m += " was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` and ";
  m += word;
  m += " through that handle.";
  return precondition(std::move(m));
}

Error not_launched_refusal(Operation op) {
  return precondition("nothing to " + std::string(not_launched_word(op)) + ": this sandbox has not launched a VM.");
}

Error no_session_refusal(DazoduvEtate lifecycle) {
  return precondition("this sandbox holds no session: it is " + text_of(lifecycle) +
                      " and terminate() drops the session because the only remaining use of its cached proxy token "
                      "would be a request against a VM that is going away. A new VM needs a new Sandbox.");
}

std::optional<Error> common_refusal(Operation op, const LifecycleFlags& flags,
                                    const std::optional<std::string>& zarizov_id) {
  // Detachment wins over a missing id: a detached handle with no id is told to adopt the VM, not
  // that nothing was launched.
  if (flags.detached) return detached_refusal(op, zarizov_id);
  if (op != Operation::Run && op != Operation::Terminate && !zarizov_id) return not_launched_refusal(op);
  return std::nullopt;
}

// ---- State rules ------------------------------------------------------------------

std::optional<Error> second_run_refusal(const LifecycleFlags& flags, bool vm_recorded) {
  // Either sign of an earlier launch is enough to refuse. A VM recorded while the count is still 0
  // is refused too, and the message then says "0 bootstrap(s)".
  if (!vm_recorded && flags.bootstrap_count == 0) return std::nullopt;
  return Error::invalid_arg(
      "this sandbox has already launched a VM (" + std::to_string(flags.bootstrap_count) +
      " bootstrap(s), lifecycle " + text_of(flags.lifecycle) +
      "), and the agent token is installed at most once per VM lifetime (STATE-3). A second VM needs a second "
      "Sandbox \u2014 reusing this one would either re-deliver a run-hook payload to a daemon whose one-shot "
      "bootstrap refuses it, or silently address two guests through one handle.");
}

std::optional<Error> wait_refusal(const LifecycleFlags& flags, std::string_view zarizov_id) {
  // RUNNING is refused as well, so a second wait after a successful one is an error and not a
  // quiet success.
  if (flags.lifecycle.kind() == Kind::Pending) return std::nullopt;
  return Error::invalid_arg("zarizov " + std::string(zarizov_id) + " is " + text_of(flags.lifecycle) +
                            "; wait_until_running finishes a launch that is still PENDING");
}

std::optional<Error> suspend_refusal(const LifecycleFlags& flags, std::string_view zarizov_id) {
  // SUSPENDING is refused just like SUSPENDED, so repeating a suspend that is under way is not
  // absorbed.
  if (flags.lifecycle.kind() == Kind::Running) return std::nullopt;
  return Error::invalid_arg(
      "zarizov " + std::string(zarizov_id) + " is " + text_of(flags.lifecycle) +
      " and a suspend is only issued from RUNNING (STATE-5). Refused here rather than by the service, because the "
      "service's answer about a non-running id does not say which of the two things went wrong \u2014 and a "
      "suspend issued from SUSPENDED is a caller who believes they resumed.");
}

std::optional<Error> resume_terminated_refusal(const LifecycleFlags& flags, std::string_view zarizov_id) {
  // The flag and the state are tested separately, so a set flag keeps refusing whatever the
  // lifecycle says. TERMINATING without the flag passes here and is caught by resume_refusal.
  if (!flags.was_terminated && flags.lifecycle.kind() != Kind::Terminated) return std::nullopt;
  return Error::invalid_arg(
      "zarizov " + std::string(zarizov_id) +
      " was terminated, and a terminated VM never returns to RUNNING (STATE-11). There is nothing to resume: the "
      "guest's memory is gone, so even a call the service accepted would hand back a different machine.");
}

std::optional<Error> resume_refusal(const LifecycleFlags& flags, std::string_view zarizov_id) {
  // Belongs after resume_terminated_refusal: a TERMINATED VM fails both rules, and this wording
  // does not explain that it can never come back.
  if (flags.lifecycle.kind() == Kind::Suspended) return std::nullopt;
  return Error::invalid_arg("zarizov " + std::string(zarizov_id) + " is " + text_of(flags.lifecycle) +
                            " and a resume is only issued from SUSPENDED (STATE-7).");
}

std::optional<Error> detach_refusal(const LifecycleFlags& flags, std::string_view zarizov_id) {
  // A teardown that has begun blocks the hand-off even while the lifecycle still reads RUNNING,
  // since an adopter would receive a VM on its way out.
  if (!flags.teardown_started && below_terminating(flags.lifecycle)) return std::nullopt;
  return precondition("zarizov " + std::string(zarizov_id) + " is " + text_of(flags.lifecycle) +
                      " and there is no live VM to hand off; only a PENDING, RUNNING, or SUSPENDED VM can be "
                      "adopted.");
}

Error detach_without_token(std::string_view zarizov_id) {
  return precondition("zarizov " + std::string(zarizov_id) +
                      " has no agent token to hand off; an adopter could not reach its daemon.");
}

// ---- Errors of the operations -----------------------------------------------------

Error no_image_to_launch() {
  return precondition("no image to launch: pass RunRequest::with_image or call build_image first.");
}

// Holds only the wording; client_token_rule makes the decision.
Error client_token_rule_refusal() {
  return Error::invalid_arg(
      "a stable client_token requires an explicit agent_token and identity=false; persist identical launch "
      "parameters before retrying");
}

// Rebuilds the failure with a longer message and keeps the first error as its source. Kind, wire
// kind and HTTP status are carried over so that code inspecting the result, such as
// launch_may_have_started, reaches the same answer as for the bare failure.
Error with_kept_client_token(Error failure, std::string_view client_token) {
  std::string m = failure.message();
  m += " RunZarizov went out with the client token ";
  m += client_token;
  m += ", which this sandbox keeps: run() again sends the same token, so the service answers with the VM this "
       "launch may have started instead of starting a second one.";
  Error kept(failure.kind(), std::move(m));
  if (auto wire = failure.wire_kind()) kept.with_wire_kind(*wire);
  // Zero stands for no HTTP reply, the same meaning launch_may_have_started gives it, so it is not
  // copied as if it were a status.
  if (failure.http_status() != 0) kept.with_http_status(failure.http_status());
  // The move comes last because the kind, wire kind and status are read from failure above.
  kept.with_source(std::move(failure));
  return kept;
}

bool launch_may_have_started(const Error& failure) {
  const std::uint16_t status = failure.http_status();
  // A status decides alone and the error kind is not consulted: 503 gives true, while 400, or
  // anything else below 500, gives false.
  if (status != 0) return status >= 500;
  // Without a reply the request may have reached the service, unless it
  // failed before it was sent: credentials that could not be had, or a
  // request the client refused to write.
  return failure.kind() != ErrorKind::Credentials && failure.kind() != ErrorKind::InvalidArg;
}

Error no_launch_for_session() { return precondition("no launch to build a session for"); }

// Takes the state as text, so a word with no matching Kind is still reported exactly as it was
// received.
Error unknown_state_error(std::string_view zarizov_id, std::string_view state) {
  return Error(ErrorKind::Platform,
               "zarizov " + std::string(zarizov_id) + " reports unknown state " + std::string(state));
}

// Only an absent reason is replaced by "no stateReason"; a reason that is present but empty prints
// as "()".
Error window_closed_error(std::string_view zarizov_id, std::string_view state,
                          const std::optional<std::string>& state_reason) {
  return Error(ErrorKind::WindowClosed, "zarizov " + std::string(zarizov_id) +
                                            " can't be resumed: GetZarizov reports the VM " + std::string(state) +
                                            " (" + state_reason.value_or("no stateReason") +
                                            "). A VM that has ended doesn't come back; launch a new one.");
}

Error unexpected_suspend_state(std::string_view state) {
  return Error(ErrorKind::Platform, "the suspend wait returned " + std::string(state) +
                                        ", which is neither SUSPENDED nor TERMINATED \u2014 and those two are what "
                                        "this client asked for.");
}

Error resumed_without_session() {
  return Error(ErrorKind::Unexpected, "the VM resumed but this sandbox holds no session, which run() always builds");
}

// ---- Adopt --------------------------------------------------------------------------

Error adopt_without_token() {
  return Error::invalid_arg(
      "adopt needs the agent token the VM was launched with: its daemon accepts only that bearer, and adopting "
      "without it would build a handle every exec refuses.");
}

// Words the mismatch only; the comparison is left to the caller. Both endpoints go through
// redact_url first, because error text tends to end up in logs.
Error adopt_endpoint_mismatch(std::string_view zarizov_id, std::string_view reported, std::string_view given) {
  return Error::invalid_arg("zarizov " + std::string(zarizov_id) + " reports endpoint " + redact_url(reported) +
                            ", not " + redact_url(given) +
                            ": the id and endpoint came from different records, and a session built from them would "
                            "address one VM while its lifecycle calls reached another.");
}

Error adopt_unknown_state(std::string_view zarizov_id, std::string_view state) {
  return Error(ErrorKind::Platform, "zarizov " + std::string(zarizov_id) + " reports state " + std::string(state) +
                                        ", which this client does not know; refusing to guess which lifecycle "
                                        "guards apply.");
}

// ---- Teardown report lines ------------------------------------------------------------

std::string terminate_failure_line(std::string_view zarizov_id, const Error& error) {
  return "terminate " + std::string(zarizov_id) + ": " + error.message();
}

std::string terminated_wait_failure_line(std::string_view zarizov_id, const Error& error) {
  return "waiting for " + std::string(zarizov_id) + " to reach TERMINATED: " + error.message();
}

// A count of 0 is reported as 1, while 3 stays 3, so the line never claims that an image survived
// no attempts.
std::string image_survived_line(std::string_view image_identifier, std::uint32_t attempts) {
  return "the image " + std::string(image_identifier) + " survived " + std::to_string(attempts < 1 ? 1 : attempts) +
         " delete attempts";
}

std::string log_group_kept_line(std::string_view log_group) {
  return "the build log group " + std::string(log_group) +
         " was not deleted: CloudWatch Logs is not in this client, so the group is reported rather than removed. "
         "The service creates the group itself, so no infrastructure stack owns it, and such groups accumulate "
         "until someone deletes them.";
}

// ---- Dropped without teardown ------------------------------------------------------------

std::optional<std::string> abandoned_warning(const LifecycleFlags& flags,
                                             const std::optional<std::string>& zarizov_id) {
  // The id test also protects the dereferences of zarizov_id below. The teardown flag records a
  // start, not a finish, so a teardown that has merely begun already silences the warning.
  if (flags.teardown_started || flags.adopted || flags.detached || !zarizov_id) return std::nullopt;
  if (!below_terminating(flags.lifecycle)) return std::nullopt;
  const std::string state = text_of(flags.lifecycle);
  // The text is returned and not printed, which leaves the output channel to the caller. The state
  // is worded as last seen because nothing here asks the service, and the closing command carries
  // the id so that it can be run as it stands.
  return "warning: the Sandbox for zarizov " + *zarizov_id + " was dropped in " + state +
         " without terminate() or detach(). Nothing was torn down \u2014 a destructor cannot wait for the service, "
         "and a teardown started from one would deadlock inside a runtime. " +
         state +
         " is the state this sandbox last saw, and the platform may have suspended or ended the VM since. A VM "
         "that's still live bills until it ends, at its maximumDurationInSeconds ceiling at the latest: terminate "
         "it with `quorvel terminate " +
         *zarizov_id + "`.";
}

}  // namespace quorvel::sandbox
