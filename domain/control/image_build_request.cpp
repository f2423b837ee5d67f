/*
 * Turns an image build request into the JSON body of the create call, and composes the base image
 * ARN and the artifact's storage key that go with it. create_image_body writes straight through
 * one json::Writer in a fixed member order, so each begin needs its matching end before the text
 * is taken. Values settled for a single create, namely the port, the resolved stream and the
 * client token, come in as arguments rather than from the request.
 */
#include "domain/control/image_build_request.hpp"

#include <utility>

#include "domain/json/writer.hpp"

namespace quorvel::control {

BaseImage BaseImage::al2023_1() {
  return BaseImage{"al2023-1", "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal", ""};
}

// The account field holds the literal "aws", so only the region and the base name vary. In
// us-east-1, al2023-1 gives "arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1".
std::string managed_base_arn(const Region& region, const BaseImage& base) {
  std::string arn = "arn:aws:lambda:";
  arn += region.name();
  arn += ":aws:zarizov-image:";
  arn += base.name;
  return arn;
}

// In each initialiser the name inside the parentheses is the parameter, which hides the member of
// the same name, so the moves take from the arguments. Members not listed keep the defaults of
// their declarations.
ImageBuildRequest::ImageBuildRequest(std::string name, std::vector<std::uint8_t> binary,
                                     std::string code_artifact_uri, std::string build_role_arn)
    : name(std::move(name)),
      binary(std::move(binary)),
      code_artifact_uri(std::move(code_artifact_uri)),
      build_role_arn(std::move(build_role_arn)) {}

ImageBuildRequest ImageBuildRequest::new_(std::string name, std::vector<std::uint8_t> binary,
                                          std::string code_artifact_uri, std::string build_role_arn) {
  return ImageBuildRequest(std::move(name), std::move(binary), std::move(code_artifact_uri),
                           std::move(build_role_arn));
}

// 30 lies inside both hook-timeout ranges, so neither creation can fail.
RunHookTimeout ImageBuildRequest::default_run_hook_timeout() { return RunHookTimeout::create(30).value(); }
BuildHookTimeout ImageBuildRequest::default_build_hook_timeout() { return BuildHookTimeout::create(30).value(); }

std::string create_image_body(const ImageBuildRequest& request, const Region& region, std::uint16_t agent_port,
                              const std::optional<std::string>& resolved_stream, std::string_view client_token) {
  json::Writer w;
  w.begin_object();
  w.text_member("name", request.name);
  w.text_member("baseImageArn", managed_base_arn(region, request.base_image));
  // An unpinned version is left out altogether rather than sent as an empty string.
  if (request.base_image_version) w.text_member("baseImageVersion", *request.base_image_version);
  w.text_member("buildRoleArn", request.build_role_arn);
  w.key("codeArtifact").begin_object().text_member("uri", request.code_artifact_uri).end_object();
  w.key("cpuConfigurations").begin_array().begin_object().text_member("architecture", "ARM_64").end_object().end_array();
  w.key("resources")
      .begin_array()
      .begin_object()
      .number_member("minimumMemoryInMiB", request.size.baseline_mib())
      .end_object()
      .end_array();

  // One run timeout serves the four hooks of a running VM and one build timeout serves the two
  // image hooks, so changing either moves its whole group.
  const std::uint32_t run = request.run_hook_timeout.seconds();
  const std::uint32_t build = request.build_hook_timeout.seconds();
  w.key("hooks").begin_object();
  w.number_member("port", agent_port);
  w.key("zarizovHooks").begin_object();
  w.hook_switch_member("run", true).number_member("runTimeoutInSeconds", run);
  w.hook_switch_member("resume", true).number_member("resumeTimeoutInSeconds", run);
  w.hook_switch_member("suspend", true).number_member("suspendTimeoutInSeconds", run);
  w.hook_switch_member("terminate", true).number_member("terminateTimeoutInSeconds", run);
  w.end_object();
  w.key("zarizovImageHooks").begin_object();
  w.hook_switch_member("ready", true).number_member("readyTimeoutInSeconds", build);
  w.hook_switch_member("validate", true).number_member("validateTimeoutInSeconds", build);
  w.end_object();
  w.end_object();

  if (request.repair_guest_identity) {
    const std::string all[] = {"ALL"};
    w.text_list_member("additionalOsCapabilities", all);
  }
  // The stream written is the resolved_stream argument, not request.log_stream, so the caller must
  // have added the per-create suffix already.
  if (request.log_group) {
    // The stream goes only with a group: without one there is nowhere for it to live.
    w.logging_member(json::LoggingValue::cloud_watch(*request.log_group, resolved_stream));
  }
  if (!request.tags.empty()) w.text_map_member("tags", request.tags);
  w.text_member("clientToken", client_token);
  w.end_object();
  return w.take();
}

std::string artifact_key(const std::optional<std::string>& prefix, std::string_view name) {
  std::string key;
  if (prefix) {
    std::string_view rest = *prefix;
    // Takes one segment per turn and skips empty ones, so leading, trailing and doubled slashes
    // vanish: prefix "/a//b/" with name "img" gives "a/b/img/artifact.zip".
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      if (!segment.empty()) {
        key += segment;
        key.push_back('/');
      }
      // The last segment has no slash after it; going on would compute npos + 1, which wraps to 0
      // and would repeat the same segment forever.
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  key += name;
  key += "/artifact.zip";
  return key;
}

}  // namespace quorvel::control
