// The records of an image ensure: what the caller asks for, what the local
// preparation yields before any call, and what the ensure returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/control/image_build_request.hpp"
#include "domain/control/image_records.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/duration.hpp"
#include "domain/image/context_scan.hpp"
#include "domain/image/project_files.hpp"
#include "domain/json/reader.hpp"

namespace quorvel::image {

// The build wait unless the caller gives one.
inline constexpr Duration kDefaultBuildWait = Duration::from_secs(2700);

struct EnsureRequest {
  std::string name_prefix;
  std::vector<std::uint8_t> binary;
  std::string dockerfile;
  std::string s3_bucket;
  std::string build_role_arn;
  std::optional<std::string> context_dir;
  std::optional<std::string> s3_key_prefix;
  cost::SizeClass size = cost::SizeClass::default_class();
  std::optional<control::BaseImage> base_image;  // none: paired with the Dockerfile's FROM
  std::optional<std::string> base_image_version;
  std::optional<std::string> project_dir;
  bool force = false;
  bool repair_guest_identity = false;
  json::TextMap tags;
  std::optional<Duration> wait_timeout;  // none: 2700 s
};

// What the scan of the build context and the project directory found.
struct ScannedInputs {
  std::optional<ContextScan> context;
  std::optional<ProjectFiles> project;
};

// Everything an ensure needs before its first call.
struct EnsurePlan {
  std::string name;
  std::string reuse_key;     // 64 lowercase hex characters
  std::string artifact_key;
  std::string artifact_uri;
  control::ImageBuildRequest request;
  std::string artifact;      // the zip
  std::vector<std::string> warnings;
};

struct EnsuredImage {
  control::Image image;
  std::string artifact_uri;
  std::vector<std::string> warnings;
  bool reused = false;
  bool uploaded = false;

  // EnsuredImage(name="...", reused=True, uploaded=False)
  std::string repr() const;
};

}  // namespace quorvel::image
