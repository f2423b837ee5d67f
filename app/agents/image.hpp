// An agent VM's image work against its sandbox: find, build and ensure the
// agent image. The request and its name depend on the sandbox's daemon port,
// so each call is given how to make them from that port.
//
// find and build hold the sandbox lock from reading the port to their answer;
// ensure reads the port, then runs the sandbox's ensure, which holds the lock
// from its preparation to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "domain/agents/agent_image.hpp"
#include "domain/control/image_records.hpp"
#include "domain/image/ensure_records.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

using AgentImageFor = std::function<Result<AgentImage>(std::uint16_t port)>;

// The ARN of an image named exactly the agent image's name, or none.
rt::Task<Result<std::optional<std::string>>> find_agent_image(std::shared_ptr<sandbox::SandboxShared> shared,
                                                              AgentImageFor image_for);

// The sandbox's build of the agent image from the artifact at
// `code_artifact_uri`; the image becomes the sandbox's image.
rt::Task<Result<control::Image>> build_agent_image(std::shared_ptr<sandbox::SandboxShared> shared,
                                                   AgentImageFor image_for, std::string code_artifact_uri);

// The sandbox's ensure of the agent image, prefixed with the list's agent VM
// name, its artifact under s3://bucket/prefix/name/artifact.zip.
rt::Task<Result<image::EnsuredImage>> ensure_agent_image(std::shared_ptr<sandbox::SandboxShared> shared,
                                                         AgentImageFor image_for, std::string name_prefix,
                                                         std::string s3_bucket,
                                                         std::optional<std::string> s3_key_prefix);

}  // namespace quorvel::agents
