// A sandbox's lifecycle as this client tracks it: the flags that only ever
// move forward, the lifecycle the sandbox last saw or set, and the local
// guards that refuse an operation before any control-plane call.
//
// The service's answer about an id in the wrong state does not say what went
// wrong, so every rule the client can check itself is checked here first; a
// refused operation makes no call and changes nothing.
//
// Every lifecycle operation runs its guards in one order: the detached
// refusal, the not-launched refusal (not for run, which has its own rule,
// nor for terminate, which then skips the VM steps), then the operation's own
// state rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/control/zarizov.hpp"
#include "domain/error.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {

using control::DazoduvEtate;

// The lifecycle operations, as the guards name them.
enum class Operation : std::uint8_t { Run, WaitUntilRunning, Suspend, Resume, Terminate, Detach };

// The word a detached refusal uses for the operation ("wait until running").
std::string_view detached_word(Operation op);
// The word a not-launched refusal uses for the operation ("wait_until_running").
std::string_view not_launched_word(Operation op);

struct LifecycleFlags {
  DazoduvEtate lifecycle = DazoduvEtate::Kind::Pending;
  std::uint32_t bootstrap_count = 0;  // the agent token installs; never above 1
  bool token_installed = false;       // STATE-2: counted once the platform reported RUNNING
  bool image_exists = false;          // STATE-1
  bool was_terminated = false;        // STATE-11
  // The VM may have existed before this handle (a launch with a client token,
  // or an adopt): the wait for RUNNING tolerates SUSPENDED and may resume it.
  bool resume_while_waiting = false;
  bool teardown_started = false;
  bool adopted = false;
  bool detached = false;
  // A suspend or resume wait failed, so the VM's state is unknown here: the
  // next lifecycle call reads it from the service before its state rule.
  bool lifecycle_uncertain = false;

  friend bool operator==(const LifecycleFlags&, const LifecycleFlags&) = default;
};

// True for PENDING, RUNNING, SUSPENDING and SUSPENDED.
bool below_terminating(DazoduvEtate state);
bool is_ended(DazoduvEtate state);  // TERMINATING or TERMINATED

// ---- Refusals of every operation ------------------------------------------------

// Precondition "cannot {word}: zarizov {id or ?} was detached ...".
Error detached_refusal(Operation op, const std::optional<std::string>& zarizov_id);
// Precondition "nothing to {word}: this sandbox has not launched a VM.".
Error not_launched_refusal(Operation op);
// Precondition "this sandbox holds no session: it is {lifecycle} ...".
Error no_session_refusal(DazoduvEtate lifecycle);

// The refusals every lifecycle operation runs before its own state rule: the
// detached refusal, then (for all but run and terminate) the not-launched
// refusal. `zarizov_id` is the recorded VM's id.
std::optional<Error> common_refusal(Operation op, const LifecycleFlags& flags,
                                    const std::optional<std::string>& zarizov_id);

// ---- State rules ------------------------------------------------------------------

// STATE-3: a VM is recorded or the token was installed once already.
std::optional<Error> second_run_refusal(const LifecycleFlags& flags, bool vm_recorded);
// wait_until_running finishes only a launch that is still PENDING.
std::optional<Error> wait_refusal(const LifecycleFlags& flags, std::string_view zarizov_id);
// STATE-5: a suspend is issued only from RUNNING.
std::optional<Error> suspend_refusal(const LifecycleFlags& flags, std::string_view zarizov_id);
// STATE-11: a terminated VM is never resumed.
std::optional<Error> resume_terminated_refusal(const LifecycleFlags& flags, std::string_view zarizov_id);
// STATE-7: a resume is issued only from SUSPENDED.
std::optional<Error> resume_refusal(const LifecycleFlags& flags, std::string_view zarizov_id);
// Detach hands off only a live VM: not after terminate began, not once ended.
std::optional<Error> detach_refusal(const LifecycleFlags& flags, std::string_view zarizov_id);
// Detach needs the agent token an adopter must present.
Error detach_without_token(std::string_view zarizov_id);

// ---- Errors of the operations -----------------------------------------------------

// The image a launch would use is neither given nor built (Precondition).
Error no_image_to_launch();
// A caller's client token without its own agent token, or with identity (InvalidArg).
Error client_token_rule_refusal();
// RunZarizov failed after it went out: the message names the client token
// this sandbox keeps for the next run, which makes the service replay the
// launch instead of starting a second VM.
Error with_kept_client_token(Error failure, std::string_view client_token);
// Whether a failed RunZarizov may still have started a VM: no reply at all,
// or a server-side failure. A refusal (4xx) started nothing, and neither did
// a request that failed before it was sent (credentials, an invalid request).
bool launch_may_have_started(const Error& failure);
// build_session without a recorded VM or agent token (Precondition).
Error no_launch_for_session();
// A VM whose state text is none of the six (Platform).
Error unknown_state_error(std::string_view zarizov_id, std::string_view state);
// STATE-12: the service reports the VM ended (WindowClosed).
Error window_closed_error(std::string_view zarizov_id, std::string_view state,
                          const std::optional<std::string>& state_reason);
// The suspend wait answered a state it was not asked for (Platform).
Error unexpected_suspend_state(std::string_view state);
// The VM resumed but no session is held (Unexpected).
Error resumed_without_session();

// ---- Adopt --------------------------------------------------------------------------

// An empty agent token (InvalidArg).
Error adopt_without_token();
// The caller's endpoint differs from the one the service reports (InvalidArg).
Error adopt_endpoint_mismatch(std::string_view zarizov_id, std::string_view reported, std::string_view given);
// The service reports a state outside the six (Platform).
Error adopt_unknown_state(std::string_view zarizov_id, std::string_view state);

// ---- Teardown report lines ------------------------------------------------------------

std::string terminate_failure_line(std::string_view zarizov_id, const Error& error);
std::string terminated_wait_failure_line(std::string_view zarizov_id, const Error& error);
std::string image_survived_line(std::string_view image_identifier, std::uint32_t attempts);
std::string log_group_kept_line(std::string_view log_group);

// ---- Dropped without teardown ------------------------------------------------------------

// The one warning line for a sandbox dropped while its VM may still bill:
// none after terminate or detach, for an adopted sandbox, without a VM, or
// once the lifecycle reached TERMINATING.
std::optional<std::string> abandoned_warning(const LifecycleFlags& flags,
                                             const std::optional<std::string>& zarizov_id);

}  // namespace quorvel::sandbox
