// The keywords of the image methods turned into their requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/control/image_build_request.hpp"
#include "domain/image/ensure_records.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::image {

// build_image, build_image_async and preflight, in signature order, with the
// project files project_dir gave.
struct BuildArguments {
  std::string name;
  std::vector<std::uint8_t> binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<cost::SizeClass> size;
  std::optional<control::BaseImage> base_image;
  std::optional<std::string> base_image_version;
  std::optional<std::string> dockerfile;
  std::optional<ProjectFiles> project;
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  std::optional<RunHookTimeout> run_hook_timeout;
  std::optional<BuildHookTimeout> build_hook_timeout;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::string> log_group;
  std::optional<std::string> log_stream;
  std::optional<std::string> token_scope;
};

// The request's defaults with every given keyword set; refuses nothing.
control::ImageBuildRequest build_request_from_args(BuildArguments args);

// ensure_image and ensure_image_async, in signature order.
struct EnsureArguments {
  std::string name_prefix;
  std::vector<std::uint8_t> binary;
  std::string dockerfile;
  std::string s3_bucket;
  std::string build_role_arn;
  std::optional<std::string> context_dir;
  std::optional<std::string> s3_key_prefix;
  std::optional<cost::SizeClass> size;
  std::optional<control::BaseImage> base_image;
  std::optional<std::string> base_image_version;
  std::optional<std::string> project_dir;
  bool force = false;
  bool repair_guest_identity = false;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<double> wait_timeout;  // seconds
};

// The ensure request; wait_timeout through the seconds rule (its refusal
// unchanged).
Result<EnsureRequest> ensure_request_from_args(EnsureArguments args);

}  // namespace quorvel::image
