// The sandbox's calls as a caller makes them, from the arguments as given:
// the options are built and checked before the sandbox lock is taken, so
// their refusals never wait for it; a call that leaves a session returns it
// as a session held through the sandbox.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "app/session/held.hpp"
#include "domain/result.hpp"
#include "domain/sandbox/launch.hpp"
#include "domain/sandbox/records.hpp"

namespace quorvel::sandbox {

// The keywords of a run, as the caller gave them, in signature order.
struct RunKeywords {
  std::optional<std::string> image_identifier, image_version, execution_role_arn, agent_token, client_token;
  std::optional<std::map<std::string, std::string>> launch_env;
  std::optional<bool> identity, egress;
  std::optional<std::vector<std::string>> egress_network_connectors;
  std::optional<bool> deny_egress, shell;
  std::optional<std::uint32_t> max_idle_sec, suspended_sec;
  std::optional<bool> auto_resume;
  std::optional<std::uint32_t> max_duration_sec;
  std::optional<double> ready_timeout;
  std::optional<std::string> token_scope;
  std::optional<bool> wait;
  std::optional<std::string> log_group, log_stream;
  std::optional<bool> disable_logging;
};

// The run options: the flags' defaults (wait: true, the others false), the
// ready timeout through the seconds rule, the logging configuration checked.
Result<RunOptions> run_options(RunKeywords keywords);

// A session that reaches this sandbox's session under its lock.
session::HeldSession held_session(const std::shared_ptr<SandboxShared>& shared);

// Launches; the sandbox's session.
rt::Task<Result<session::HeldSession>> run_and_hold(std::shared_ptr<SandboxShared> shared, RunKeywords keywords);
// Waits until RUNNING and bootstrapped (300 s unless given); the sandbox's session.
rt::Task<Result<session::HeldSession>> wait_and_hold(std::shared_ptr<SandboxShared> shared,
                                                     std::optional<double> timeout_seconds);
// Suspends; the state reached, as the service spells it.
rt::Task<Result<std::string>> suspend_to_state(std::shared_ptr<SandboxShared> shared);
// Resumes; the sandbox's session.
rt::Task<Result<session::HeldSession>> resume_and_hold(std::shared_ptr<SandboxShared> shared);
// Tears down with the options, once they are known good: a refused option is
// the only failure; every other is in the report.
rt::Task<Result<TeardownReport>> terminate_with(std::shared_ptr<SandboxShared> shared,
                                                Result<TerminateOptions> options);
// The context managers' teardown: the default options, the report discarded;
// false, so the block's own exception propagates.
rt::Task<bool> exit_teardown(std::shared_ptr<SandboxShared> shared);

}  // namespace quorvel::sandbox
