// One image build as the client asks for it, its defaults, and the
// CreateZarizovImage body it becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cost/size_class.hpp"
#include "domain/image/project_files.hpp"
#include "domain/json/reader.hpp"
#include "domain/region.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {

// The managed base a build starts from: `name` selects the platform's base
// (it goes into baseImageArn), `docker_ref` is the registry reference the
// Dockerfile's FROM must name for the same base.
struct BaseImage {
  std::string name;
  std::string docker_ref;
  std::string working_dir;  // may be empty

  // "al2023-1", the minimal Amazon Linux 2023 image of the public registry.
  static BaseImage al2023_1();

  friend bool operator==(const BaseImage&, const BaseImage&) = default;
};

// "arn:aws:lambda:{region}:aws:zarizov-image:{base name}": the baseImageArn
// of a build on that base in that region.
std::string managed_base_arn(const Region& region, const BaseImage& base);

// One image build. Only some members reach the create call; the daemon
// binary, the Dockerfile and the working-directory option serve the artifact
// and the local guards.
struct ImageBuildRequest {
  std::string name;
  BaseImage base_image = BaseImage::al2023_1();
  std::vector<std::uint8_t> binary;  // the daemon executable packed into the artifact
  std::string code_artifact_uri;     // where the artifact was uploaded
  std::string build_role_arn;
  std::optional<std::string> base_image_version;  // a pinned base version
  std::optional<std::string> dockerfile;          // the caller's own Dockerfile text
  std::optional<image::ProjectFiles> project;     // the environment layer's manifest and lockfile
  std::optional<std::string> log_group;
  std::optional<std::string> log_stream;  // a stream prefix; every create appends "/" and 16 hex digits
  std::optional<std::string> token_scope;  // folded into the client token, never the token itself
  json::TextMap tags;                      // ordered by key
  RunHookTimeout run_hook_timeout = default_run_hook_timeout();
  BuildHookTimeout build_hook_timeout = default_build_hook_timeout();
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  cost::SizeClass size = cost::SizeClass::default_class();

  // The defaults: base al2023-1, both hook timeouts 30 s, size class 2 (2048
  // MiB), no tags, no logging, every flag off.
  ImageBuildRequest(std::string name, std::vector<std::uint8_t> binary, std::string code_artifact_uri,
                    std::string build_role_arn);
  // Same as the constructor.
  static ImageBuildRequest new_(std::string name, std::vector<std::uint8_t> binary, std::string code_artifact_uri,
                                std::string build_role_arn);

  static RunHookTimeout default_run_hook_timeout();      // 30 s (ceiling 60 s)
  static BuildHookTimeout default_build_hook_timeout();  // 30 s (ceiling 3600 s)
};

// The CreateZarizovImage body, compact, members in the service's order:
// name, baseImageArn, baseImageVersion (when pinned), buildRoleArn,
// codeArtifact, cpuConfigurations, resources, hooks, additionalOsCapabilities
// (when repairing the guest identity), logging (when a log group is set),
// tags (when any), clientToken. `resolved_stream` is the stream with its
// per-create suffix (none when no stream was requested); `agent_port` is the
// hooks port.
std::string create_image_body(const ImageBuildRequest& request, const Region& region, std::uint16_t agent_port,
                              const std::optional<std::string>& resolved_stream, std::string_view client_token);

// The S3 key of a build artifact: the prefix's non-empty "/"-separated
// segments joined with "/", then "/{name}/artifact.zip"; just
// "{name}/artifact.zip" when no segment remains.
std::string artifact_key(const std::optional<std::string>& prefix, std::string_view name);

}  // namespace quorvel::control
