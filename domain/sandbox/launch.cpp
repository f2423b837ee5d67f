/*
 * Turns launch options into a request that has passed local checks, with nothing sent. The launch
 * environment has to be final before the payload is written, because the payload embeds it and the
 * size check measures the written text. The client token rule is a separate call that plan_launch
 * does not make.
 */
#include "domain/sandbox/launch.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "domain/json/writer.hpp"
#include "domain/result.hpp"
#include "domain/sandbox/lifecycle.hpp"

namespace quorvel::sandbox {
namespace {

using control::ManagedConnector;

// Both letter cases are listed because programs differ in which spelling they read.
constexpr std::array<std::string_view, 6> kProxyVariables = {
    "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
};
// Nothing listens there: a client that honours the variables gets a refused connection.
constexpr std::string_view kBlackHole = "http://127.0.0.1:1";

void add_unless_present(std::vector<ManagedConnector>& list, ManagedConnector connector) {
  if (std::find(list.begin(), list.end(), connector) == list.end()) list.push_back(connector);
}

}  // namespace

std::optional<Error> client_token_rule(const RunOptions& options) {
  if (!options.client_token) return std::nullopt;
  // A missing agent token would be generated afresh on each launch, so a repeat under the same
  // client token would carry a different payload.
  if (options.agent_token && !options.identity) return std::nullopt;
  return client_token_rule_refusal();
}

void add_deny_egress_proxies(json::TextMap& launch_env) {
  for (std::string_view name : kProxyVariables) launch_env.try_emplace(std::string(name), kBlackHole);
}

std::string run_hook_payload(std::string_view agent_token, const json::TextMap& launch_env,
                             const std::optional<PayloadIdentity>& identity) {
  json::Writer w;
  w.begin_object();
  w.text_member("agent_token", agent_token);
  // An empty environment leaves the member out altogether instead of writing an empty object.
  if (!launch_env.empty()) w.text_map_member("env", launch_env);
  if (identity) {
    w.text_member("identity_seed", identity->vm_seed_base64);
    w.text_member("identity_host_public_key", identity->host_public_key_base64);
  }
  w.end_object();
  return w.take();
}

Result<LaunchPlan> plan_launch(const RunOptions& options, const Region& region, std::string image_identifier,
                               std::string_view agent_token, const std::optional<PayloadIdentity>& identity) {
  LaunchPlan plan;
  control::RunRequest& request = plan.request;
  request.image_identifier = std::move(image_identifier);
  request.image_version = options.image_version;
  request.execution_role_arn = options.execution_role_arn;
  request.client_token = options.client_token;
  request.egress_connectors = options.egress_network_connectors;
  request.idle_policy = control::IdlePolicy{options.max_idle_sec, options.suspended_sec, options.auto_resume};
  request.maximum_duration_seconds = options.max_duration_sec;
  request.logging = options.logging;
  request.managed_connectors = {ManagedConnector::AllIngress};
  if (options.egress) add_unless_present(request.managed_connectors, ManagedConnector::InternetEgress);
  // Shell access swaps the catch-all ingress for two specific ones. With egress also set, the list
  // goes from AllIngress, InternetEgress to InternetEgress, HttpIngress, ShellIngress.
  if (options.shell) {
    std::erase(request.managed_connectors, ManagedConnector::AllIngress);
    add_unless_present(request.managed_connectors, ManagedConnector::HttpIngress);
    add_unless_present(request.managed_connectors, ManagedConnector::ShellIngress);
  }

  plan.launch_env = options.launch_env;
  // Runs before the payload is built, so the added variables reach the guest and count towards the
  // payload check.
  if (options.deny_egress) add_deny_egress_proxies(plan.launch_env);

  request.run_hook_payload = run_hook_payload(agent_token, plan.launch_env, identity);
  // When both checks would fail, the caller sees the payload refusal, because this one returns
  // first.
  QV_CHECK(control::check_run_hook_payload(request.run_hook_payload, plan.launch_env));
  QV_CHECK(request.check(region));
  return plan;
}

}  // namespace quorvel::sandbox
