// A sandbox's lifecycle: launch and the wait until running, suspend, resume,
// terminate, and the hand-off between processes (detach and adopt).
//
// The operations on a `SandboxState&` expect the caller to hold the sandbox
// lock for their whole run; the forms on a shared handle take it themselves
// and keep it to their end, waits included. Each runs its local guards first
// (see domain/sandbox/lifecycle.hpp), so a refused operation makes no call.
//
// After a suspend or resume whose wait failed, the VM may be in any state, so
// the next suspend, resume or wait_until_running first reads the VM from the
// service and takes that state before applying its guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/control/control_client.hpp"
#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"
#include "domain/sandbox/launch.hpp"
#include "domain/sandbox/records.hpp"

namespace quorvel::sandbox {

// How long the wait for RUNNING polls unless told otherwise.
inline constexpr Duration kDefaultRunningTimeout = Duration::from_secs(300);
// The suspend and resume waits, and the pause between their reads.
inline constexpr Duration kLifecycleTimeout = Duration::from_secs(300);
inline constexpr Duration kLifecyclePollInterval = Duration::from_secs(5);
// How long the daemon gets to report itself bootstrapped once the VM runs.
inline constexpr Duration kDaemonReadyTimeout = Duration::from_secs(120);
// The request timeout of a session a sandbox builds.
inline constexpr Duration kSessionRequestTimeout = Duration::from_secs(60);

// ---- Under the lock ----------------------------------------------------------------------

// Launches the VM (guards, image, tokens, payload, checks, RunZarizov), records
// it, and with options.wait waits until it runs and its daemon is ready;
// without, builds the session at once.
rt::Task<Result<void>> run(SandboxState& state, RunOptions options);

// Polls GetZarizov until the launch runs, then waits for the daemon.
rt::Task<Result<void>> wait_until_running(SandboxState& state, Duration timeout);

// Builds the state's session from its launch: the VM endpoint, the agent
// token, the client's daemon port, 60 s per request, the egress posture and a
// proxy-token minter for the VM.
Result<void> build_session(SandboxState& state);

// SuspendZarizov and the wait for SUSPENDED or TERMINATED; the state reached.
rt::Task<Result<DazoduvEtate>> suspend(SandboxState& state);

// ResumeZarizov and the wait for RUNNING; the session then follows the VM to
// its endpoint and forgets its proxy credential.
rt::Task<Result<void>> resume(SandboxState& state);

// Best-effort teardown: never fails; the report says what was done and left.
rt::Task<TeardownReport> terminate(SandboxState& state, TerminateOptions options);

// Hands the VM off: the record an adopter needs; the sandbox becomes inert.
// No service call.
Result<Detached> detach(SandboxState& state);

// ---- On the shared handle: the lock is taken for the whole operation -------------------

rt::Task<Result<void>> run(std::shared_ptr<SandboxShared> shared, RunOptions options);
rt::Task<Result<void>> wait_until_running(std::shared_ptr<SandboxShared> shared, Duration timeout);
rt::Task<Result<DazoduvEtate>> suspend(std::shared_ptr<SandboxShared> shared);
rt::Task<Result<void>> resume(std::shared_ptr<SandboxShared> shared);
rt::Task<TeardownReport> terminate(std::shared_ptr<SandboxShared> shared, TerminateOptions options);
rt::Task<Result<Detached>> detach(std::shared_ptr<SandboxShared> shared);

// ---- Adopt ---------------------------------------------------------------------------------

struct AdoptRequest {
  std::string zarizov_id;
  std::string endpoint;     // empty: the one the service reports
  std::string agent_token;  // the bearer the VM's daemon accepts
};

// A new sandbox for a VM another process launched, starting from the state
// GetZarizov reports. `control` carries the region and the daemon port.
rt::Task<Result<std::shared_ptr<SandboxShared>>> adopt(std::shared_ptr<control::ControlClient> control,
                                                       SandboxPorts ports, AdoptRequest request);

}  // namespace quorvel::sandbox
