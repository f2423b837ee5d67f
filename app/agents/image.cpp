/*
 * Turns a sandbox's daemon port into an image request through the caller's callback, then passes
 * the result to the control or sandbox layer. In find and build the callback runs while the state
 * lock is held; in ensure it runs without it. A callback error ends the call before any lookup,
 * build or ensure starts.
 */
#include "app/agents/image.hpp"

#include <utility>

#include "app/control/image_operations.hpp"
#include "app/sandbox/image_methods.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

rt::Task<Result<std::optional<std::string>>> find_agent_image(std::shared_ptr<sandbox::SandboxShared> shared,
                                                              AgentImageFor image_for) {
  auto locking = sandbox::sandbox_state_lock(*shared);
  // The guard lives until the coroutine ends, so the client reference taken from the state stays
  // protected across the lookup.
  auto guard = co_await locking;
  const auto& client = *shared->state().control;
  QV_CO_TRY(made, image_for(client.agent_port));
  auto finding = control::find_image_by_name(client, std::move(made.name));
  QV_CO_TRY(found, co_await finding);
  // No match is a successful answer holding an empty optional, which callers must tell apart from
  // an error.
  if (!found) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move(found->imageArn)};
}

rt::Task<Result<control::Image>> build_agent_image(std::shared_ptr<sandbox::SandboxShared> shared,
                                                   AgentImageFor image_for, std::string code_artifact_uri) {
  auto locking = sandbox::sandbox_state_lock(*shared);
  auto guard = co_await locking;
  sandbox::SandboxState& state = shared->state();
  QV_CO_TRY(made, image_for(state.control->agent_port));
  control::ImageBuildRequest request = std::move(made.request);
  // Name and artifact URI replace whatever the callback put in the request. The name is the one
  // find_agent_image looks up, given the same callback and port.
  request.name = std::move(made.name);
  request.code_artifact_uri = std::move(code_artifact_uri);
  auto building = sandbox::build_image(state, std::move(request));
  auto built = co_await building;
  co_return built;
}

rt::Task<Result<image::EnsuredImage>> ensure_agent_image(std::shared_ptr<sandbox::SandboxShared> shared,
                                                         AgentImageFor image_for, std::string name_prefix,
                                                         std::string s3_bucket,
                                                         std::optional<std::string> s3_key_prefix) {
  auto reading = sandbox::agent_port(shared);
  const std::uint16_t port = co_await reading;
  QV_CO_TRY(made, image_for(port));
  control::ImageBuildRequest& built = made.request;
  // Only selected fields of the callback's request carry over, and made.name is not among them:
  // name_prefix goes in its place.
  image::EnsureRequest request;
  request.name_prefix = std::move(name_prefix);
  request.binary = std::move(built.binary);
  request.dockerfile = std::move(*built.dockerfile);
  request.s3_bucket = std::move(s3_bucket);
  request.build_role_arn = std::move(built.build_role_arn);
  request.s3_key_prefix = std::move(s3_key_prefix);
  request.size = built.size;
  request.base_image = std::move(built.base_image);
  auto ensuring = sandbox::ensure_image(std::move(shared), std::move(request));
  auto ensured = co_await ensuring;
  co_return ensured;
}

}  // namespace quorvel::agents
