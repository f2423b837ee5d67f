// AgentVm's image methods: the agent image's Dockerfile, name, artifact, and
// its find, build and ensure on the VM's sandbox.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/image.hpp"
#include "app/sandbox/image_methods.hpp"
#include "bindings/python/agents.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/images.hpp"
#include "core/agent_image.hpp"
#include "core/images.hpp"
#include "domain/result.hpp"

namespace quorvel::bindings {
namespace {

using agents::AgentSpec;
using Binary = std::vector<std::uint8_t>;
using OptSize = std::optional<cost::SizeClass>;

// How the image of this VM's list is made for a port.
agents::AgentImageFor image_for(std::vector<AgentSpec> specs, Binary binary, std::string build_role_arn,
                                OptSize size) {
  // The closure owns its agents, binary and role, so it can outlive this call and run later, once
  // a coroutine has learned the port. It is not mutable, so its captures stay intact and a second
  // call works from the same inputs.
  return [specs = std::move(specs), binary = std::move(binary), role = std::move(build_role_arn),
          size](std::uint16_t port) { return core::agent_image(port, specs, binary, role, size); };
}

// Holding the shared_ptr by value keeps the sandbox state alive while the port is awaited. The
// text depends on the port and the agents alone, which is why `dockerfile()` takes no arguments.
rt::Task<Result<std::string>> dockerfile_for(std::shared_ptr<sandbox::SandboxShared> shared,
                                             std::vector<AgentSpec> specs) {
  auto reading = sandbox::agent_port(shared);
  const std::uint16_t port = co_await reading;
  co_return agents::agent_image_dockerfile(port, specs);
}

// Makes the whole image description and keeps its name. The other image operations start from the
// same image_for recipe, so equal arguments and an equal port describe the same image there.
rt::Task<Result<std::string>> name_for(std::shared_ptr<sandbox::SandboxShared> shared, agents::AgentImageFor make) {
  auto reading = sandbox::agent_port(shared);
  const std::uint16_t port = co_await reading;
  // The recipe can run only now: it needs the port, and the sandbox is where that comes from.
  QV_CO_TRY(made, make(port));
  co_return std::move(made.name);
}

rt::Task<Result<ArtifactBytes>> artifact_for(std::shared_ptr<sandbox::SandboxShared> shared,
                                             agents::AgentImageFor make) {
  auto reading = sandbox::agent_port(shared);
  const std::uint16_t port = co_await reading;
  QV_CO_TRY(made, make(port));
  // The port was read once and serves both the recipe and the packing, so the request and the
  // artifact cannot disagree about it.
  QV_CO_TRY(packed, core::build_artifact(port, made.request));
  co_return ArtifactBytes{std::move(packed)};
}

// `vm` is a reference, but the coroutine receives its own copies of the shared pointer and the
// agent list, so it does not depend on the handle once this returns.
constexpr auto vm_dockerfile_op = [](AgentVmHandle& vm) { return dockerfile_for(vm.shared, vm.agents); };

constexpr auto image_name_op = [](AgentVmHandle& vm, Binary binary, std::string build_role_arn, OptSize size) {
  return name_for(vm.shared, image_for(vm.agents, std::move(binary), std::move(build_role_arn), size));
};

constexpr auto build_artifact_op = [](AgentVmHandle& vm, Binary binary, std::string build_role_arn, OptSize size) {
  return artifact_for(vm.shared, image_for(vm.agents, std::move(binary), std::move(build_role_arn), size));
};

// Hands over the recipe rather than a finished image, because the port is not known at this point.
constexpr auto find_op = [](AgentVmHandle& vm, Binary binary, std::string build_role_arn, OptSize size) {
  return agents::find_agent_image(vm.shared,
                                  image_for(vm.agents, std::move(binary), std::move(build_role_arn), size));
};

// The URI comes before the role here, as in the Python signature, but goes last in the call. Both
// are plain strings, so swapping them would still compile.
constexpr auto build_op = [](AgentVmHandle& vm, Binary binary, std::string code_artifact_uri,
                             std::string build_role_arn, OptSize size) {
  return agents::build_agent_image(vm.shared,
                                   image_for(vm.agents, std::move(binary), std::move(build_role_arn), size),
                                   std::move(code_artifact_uri));
};

// The role and the bucket are neighbouring strings, so their order must match the signature
// string. The VM name and the image recipe are both taken from vm.agents, which keeps them about
// the same agents.
constexpr auto ensure_op = [](AgentVmHandle& vm, Binary binary, std::string build_role_arn, std::string s3_bucket,
                              OptSize size, std::optional<std::string> s3_key_prefix) {
  return agents::ensure_agent_image(vm.shared,
                                    image_for(vm.agents, std::move(binary), std::move(build_role_arn), size),
                                    agents::vm_name_for(vm.agents), std::move(s3_bucket), std::move(s3_key_prefix));
};

}  // namespace

py::Rows agent_image_rows() {
  using py::OnDrop;
  // The `method` rows offer a plain call, the `twin` rows an awaitable form as well. Finding an
  // image is a lookup and may be aborted; building and ensuring run to their end even when
  // cancelled, since they create things that would otherwise be left half done. create_AgentVm
  // splices these rows into its own method list.
  return py::Rows(py::rows({
      py::method<AgentVmHandle, "dockerfile()", vm_dockerfile_op>(
          "The agent image's Dockerfile for this VM's agents and its sandbox's daemon port: the "
          "default Dockerfile with the agents' CLIs, the tools they expect and the user `agent` (uid and gid 1000, "
          "owning /workspace) spliced in. Nothing in it is a secret."),
      py::method<AgentVmHandle, "image_name(*, binary, build_role_arn, size=None)", image_name_op>(
          "The agent image's content-addressed name: the agent VM name, \"-\" and 12 hex digits of a hash over the "
          "daemon, the Dockerfile and the build settings. Another agent list, a CLI pin or another daemon port names "
          "another image; a model does not. `size` is the build's size class (0.5 vCPU and 1024 MiB when None). "
          "Makes no call."),
      py::twin<AgentVmHandle, "find_image(*, binary, build_role_arn, size=None)", find_op, OnDrop::Abort>(
          "The ARN of an existing image named exactly `image_name` with these arguments, or None; one listing "
          "filtered by that name, every page read."),
      py::method<AgentVmHandle, "build_artifact(*, binary, build_role_arn, size=None)", build_artifact_op>(
          "The zip artifact `build_image` expects at its `code_artifact_uri` (for example "
          "s3://<bucket>/<image_name>.zip): the agent Dockerfile and the daemon. Makes no call."),
      py::twin<AgentVmHandle, "build_image(*, binary, code_artifact_uri, build_role_arn, size=None)", build_op,
               OnDrop::RunToEnd>(
          "Builds the agent image under its `image_name` from the artifact the caller uploaded to "
          "`code_artifact_uri`, waits until it is usable, and returns the Image; it becomes the image this VM's "
          "sandbox launches.",
          ". Cancelling it lets the build run to its end."),
      py::twin<AgentVmHandle, "ensure_image(*, binary, build_role_arn, s3_bucket, size=None, s3_key_prefix=None)",
               ensure_op, OnDrop::RunToEnd>(
          "Builds or reuses the agent image, as `Sandbox.ensure_image` does: a ready image of that name is "
          "returned at once, a building one awaited, a failed one deleted and rebuilt; a build uploads the artifact "
          "to s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip first. Returns the EnsuredImage.",
          ". Cancelling it lets the ensure run to its end."),
  }));
}

}  // namespace quorvel::bindings
