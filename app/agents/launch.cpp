/*
 * Translates the keywords of an agent VM launch into those of a sandbox run, moving the caller's
 * values across and fixing the rest. It performs no launch itself.
 */
#include "app/agents/launch.hpp"

#include <utility>

namespace quorvel::agents {

sandbox::RunKeywords run_keywords(LaunchKeywords k, std::span<const AgentSpec> agents) {
  sandbox::RunKeywords run;
  run.image_identifier = std::move(k.image_identifier);
  run.execution_role_arn = std::move(k.execution_role_arn);
  run.token_scope = vm_name_for(agents);
  run.image_version = std::move(k.image_version);
  run.agent_token = std::move(k.agent_token);
  run.client_token = std::move(k.client_token);
  // Decided before the list is moved. An absent or empty list gives egress true and leaves the
  // run's connectors unset here; a list of one connector gives egress false and is passed on.
  const bool managed = !k.egress_network_connectors || k.egress_network_connectors->empty();
  run.egress = managed;
  if (!managed) run.egress_network_connectors = std::move(k.egress_network_connectors);
  run.identity = false;
  run.deny_egress = false;
  run.launch_env = std::move(k.launch_env);
  run.shell = k.shell;
  run.ready_timeout = k.ready_timeout;
  run.log_group = std::move(k.log_group);
  run.log_stream = std::move(k.log_stream);
  run.disable_logging = k.disable_logging;
  run.max_idle_sec = k.max_idle_sec;
  run.suspended_sec = k.suspended_sec;
  run.auto_resume = k.auto_resume;
  run.max_duration_sec = k.max_duration_sec;
  run.wait = true;
  return run;
}

}  // namespace quorvel::agents
