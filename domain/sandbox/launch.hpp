// What `run` asks for, and the launch it becomes before anything is sent: the
// managed connectors, the advisory proxy variables, the run-hook payload that
// carries the agent token into the guest, and the request's local checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/control/egress_posture.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/duration.hpp"
#include "domain/json/reader.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {

// The launch options of `run`.
struct RunOptions {
  static constexpr Duration kDefaultReadyTimeout = Duration::from_secs(300);

  std::optional<std::string> image_identifier;  // an image ARN or a bare name; none: the image built here
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> agent_token;   // none: 64 fresh lowercase hex characters
  std::optional<std::string> client_token;  // none: generated
  json::TextMap launch_env;                 // for the daemon's run hook
  bool identity = false;                    // generate a tunnel identity
  bool egress = false;                      // managed INTERNET_EGRESS
  std::vector<std::string> egress_network_connectors;
  bool deny_egress = false;                 // advisory proxy variables in the launch env
  bool shell = false;                       // shell ingress
  std::uint32_t max_idle_sec = control::kDefaultMaxIdleSeconds;
  std::uint32_t suspended_sec = control::kDefaultSuspendedSeconds;
  bool auto_resume = false;
  std::uint32_t max_duration_sec = control::kDefaultMaximumDurationSeconds;
  Duration ready_timeout = kDefaultReadyTimeout;  // bound of the wait for RUNNING
  std::optional<std::string> token_scope;         // folded into a generated client token
  bool wait = true;                               // wait for RUNNING and the daemon
  control::LoggingConfig logging;
};

// A caller's client token is accepted only with a caller's agent token and
// without identity: a replayed launch must carry the same payload.
std::optional<Error> client_token_rule(const RunOptions& options);

// The advisory proxy variables deny_egress adds, each set to
// "http://127.0.0.1:1" unless the environment already names it.
void add_deny_egress_proxies(json::TextMap& launch_env);

// The identity material a payload carries: standard base64 of the VM's seed
// and of the X25519 public key of the host's seed.
struct PayloadIdentity {
  std::string vm_seed_base64;
  std::string host_public_key_base64;
};

// The compact run-hook payload: "agent_token", "env" when the environment is
// not empty, "identity_seed" and "identity_host_public_key" with an identity.
std::string run_hook_payload(std::string_view agent_token, const json::TextMap& launch_env,
                             const std::optional<PayloadIdentity>& identity);

// A launch request built from the options and checked locally for `region`.
struct LaunchPlan {
  control::RunRequest request;
  json::TextMap launch_env;  // after the deny_egress additions
};

// Builds the request for `image_identifier` (the connectors, idle policy,
// duration, logging, and the payload with the agent token and identity), then
// runs the payload ceiling and the request's checks; the first refusal is
// returned.
Result<LaunchPlan> plan_launch(const RunOptions& options, const Region& region, std::string image_identifier,
                               std::string_view agent_token, const std::optional<PayloadIdentity>& identity);

}  // namespace quorvel::sandbox
