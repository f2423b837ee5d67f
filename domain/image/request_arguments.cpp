/*
 * Copies keyword values into build and ensure requests. Both functions take their arguments by
 * value, so strings and byte buffers are moved on, not copied. Optional keywords whose target has
 * its own default are assigned only when given; the others pass through as optionals, absent ones
 * included.
 */
#include "domain/image/request_arguments.hpp"

#include <utility>

namespace quorvel::image {

control::ImageBuildRequest build_request_from_args(BuildArguments args) {
  control::ImageBuildRequest r(std::move(args.name), std::move(args.binary), std::move(args.code_artifact_uri),
                               std::move(args.build_role_arn));
  // The guarded assignments leave the default set by the request's constructor in place when the
  // keyword is absent.
  if (args.run_hook_timeout) r.run_hook_timeout = *args.run_hook_timeout;
  if (args.build_hook_timeout) r.build_hook_timeout = *args.build_hook_timeout;
  if (args.size) r.size = *args.size;
  if (args.base_image) r.base_image = std::move(*args.base_image);
  r.base_image_version = std::move(args.base_image_version);
  r.dockerfile = std::move(args.dockerfile);
  r.project = std::move(args.project);
  r.repair_guest_identity = args.repair_guest_identity;
  r.inherit_workdir = args.inherit_workdir;
  // A given but empty map still replaces the default with an empty one.
  if (args.tags) r.tags = json::TextMap(args.tags->begin(), args.tags->end());
  r.log_group = std::move(args.log_group);
  r.log_stream = std::move(args.log_stream);
  r.token_scope = std::move(args.token_scope);
  return r;
}

Result<EnsureRequest> ensure_request_from_args(EnsureArguments args) {
  EnsureRequest r;
  // The one step that can refuse, so it runs before anything is moved out of the arguments.
  QV_TRY(wait, optional_secs_to_duration(args.wait_timeout));
  r.wait_timeout = wait;
  r.name_prefix = std::move(args.name_prefix);
  r.binary = std::move(args.binary);
  r.dockerfile = std::move(args.dockerfile);
  r.s3_bucket = std::move(args.s3_bucket);
  r.build_role_arn = std::move(args.build_role_arn);
  r.context_dir = std::move(args.context_dir);
  r.s3_key_prefix = std::move(args.s3_key_prefix);
  if (args.size) r.size = *args.size;
  r.base_image = std::move(args.base_image);
  r.base_image_version = std::move(args.base_image_version);
  r.project_dir = std::move(args.project_dir);
  r.force = args.force;
  r.repair_guest_identity = args.repair_guest_identity;
  if (args.tags) r.tags = json::TextMap(args.tags->begin(), args.tags->end());
  return r;
}

}  // namespace quorvel::image
