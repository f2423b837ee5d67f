/*
 * Turns an image request and its scanned inputs into a complete build plan. The scan runs first
 * because its result feeds both the digest and the pack in the second function. From there each
 * value gives the next: the digest gives the key, the key the name, and the name the object's
 * location, which completes the build record that the final check judges.
 */
#include "edges/image/ensure_prepare.hpp"

#include "domain/image/artifact_location.hpp"
#include "domain/image/build_digest.hpp"
#include "domain/image/build_request_checks.hpp"
#include "domain/image/dockerfile_checks.hpp"
#include "domain/result.hpp"
#include "edges/image/sha256_sink.hpp"
#include "edges/image/artifact_pack.hpp"
#include "edges/image/context_walk.hpp"

namespace quorvel::edges {

Result<image::ScannedInputs> scan_build_inputs(const std::optional<std::string>& context_dir,
                                               const std::optional<std::string>& project_dir) {
  image::ScannedInputs out;
  if (context_dir) {
    QV_TRY(scan, walk_build_context(*context_dir));
    out.context = std::move(scan);
  }
  QV_TRY(project, check_dependency_files(project_dir));
  out.project = std::move(project);
  return out;
}

Result<image::EnsurePlan> prepare_ensure(const image::EnsureRequest& request, const Region& region,
                                         std::uint16_t agent_port, const image::ScannedInputs& inputs) {
  QV_CHECK(image::check_bucket(request.s3_bucket));
  control::BaseImage base;
  if (request.base_image) {
    base = *request.base_image;
  } else {
    QV_TRY(derived, image::base_from_dockerfile(request.dockerfile));
    base = std::move(derived);
  }

  const std::string_view binary(reinterpret_cast<const char*>(request.binary.data()), request.binary.size());
  const image::ContextScan* context = inputs.context ? &*inputs.context : nullptr;
  QV_TRY(packed, digest_and_pack(binary, request.dockerfile, inputs.project, context));

  // The name and the artifact URI are filled in only after the key is hashed, so the key cannot
  // depend on where the artifact will lie.
  control::ImageBuildRequest build("", request.binary, "", request.build_role_arn);
  build.base_image = std::move(base);
  build.base_image_version = request.base_image_version;
  build.dockerfile = request.dockerfile;
  build.project = inputs.project;
  build.tags = request.tags;
  build.size = request.size;
  build.repair_guest_identity = request.repair_guest_identity;

  Sha256Sink key_hash;
  image::feed_reuse_key(key_hash, packed.digest, build);
  const std::string key = key_hash.hex();
  QV_TRY(name, image::name_from_key(request.name_prefix, key));
  if (request.s3_key_prefix) {
    QV_CHECK(image::check_key_prefix(*request.s3_key_prefix, name));
  }
  const std::string object_key = control::artifact_key(request.s3_key_prefix, name);
  const std::string uri = image::artifact_uri(request.s3_bucket, object_key);
  build.code_artifact_uri = uri;
  build.name = name;
  QV_CHECK(image::check_build_request(region, agent_port, build));
  // A packing failure is held inside `packed` until here, so a refusal by the name, prefix or
  // build checks is reported ahead of it.
  if (!packed.artifact) return std::move(packed.artifact).error();

  // `build` and the artifact are moved into the plan, so neither may be used after this line.
  image::EnsurePlan plan{name, key, object_key, uri, std::move(build), std::move(*packed.artifact), {}};
  if (inputs.context) plan.warnings = inputs.context->warnings;
  return plan;
}

}  // namespace quorvel::edges
