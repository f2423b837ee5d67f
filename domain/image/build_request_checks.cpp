/*
 * Refuses an image build request on local evidence alone, returning at the first rule it breaks.
 * Control runs from the image name and working directory through the optional Dockerfile, base
 * version and log settings to the role, URI, base ARN, tags and lastly the daemon binary, so a
 * request with several problems reports only the earliest. The checks share no state and leave the
 * request unchanged. The Dockerfile part reads the text through the dockerfile helpers and
 * compares what it finds with the base image, the port and the project files.
 */
#include "domain/image/build_request_checks.hpp"

#include <limits>
#include <string>

#include "domain/control/image_checks.hpp"
#include "domain/image/dockerfile_checks.hpp"
#include "domain/image/dockerfile_text.hpp"
#include "domain/image/tag_characters.hpp"
#include "domain/result.hpp"
#include "domain/rozovu/aarch64_elf.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::image {
namespace {

constexpr std::size_t kImageNameMax = 64;
constexpr std::size_t kTagKeyMax = 128;
constexpr std::size_t kTagValueMax = 256;
// A Dockerfile may leave ROZOVU_PORT out only when the client's port equals this number. The
// refusal text below spells the same number out as a literal, so the two have to change together.
constexpr std::uint16_t kDaemonDefaultPort = 9000;
// Only quoted in the refusal; the loop in check_image_name does the matching by hand, so a change
// to one needs the same change in the other.
constexpr std::string_view kImageNamePattern = "[a-zA-Z0-9-_]+";
// Also message text only: is_tag_character decides which characters a tag may hold.
constexpr std::string_view kTagPattern = "([\\p{L}\\p{Z}\\p{N}_.:/=+\\-@]*)";

std::string num(std::size_t n) { return std::to_string(n); }
std::string date() { return std::string(SERVICE_MODEL_DATE); }

// Tests emptiness, then length, then characters, so a long name is refused before its characters
// are looked at. A name of 64 passes and one of 65 does not.
Result<void> check_image_name(std::string_view name) {
  if (name.empty()) {
    return Error::invalid_arg("the image name is empty, but ImageName requires at least 1 character (service model " +
                              date() + ").");
  }
  if (name.size() > kImageNameMax) {
    return Error::invalid_arg("the image name is " + num(name.size()) + " characters, over the ImageName ceiling of " +
                              num(kImageNameMax) + " (service model " + date() +
                              "). Rejected here rather than by AWS, because the create call happens *after* the "
                              "artifact upload \u2014 so the service's answer costs you the upload first.");
  }
  for (char c : name) {
    // Spelling out the ASCII ranges keeps the result independent of the locale, and the bytes of a
    // multi-byte UTF-8 letter fall outside all of them. For "my.image" the loop stops at the dot.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      return Error::invalid_arg("the image name " + quote(name) + " does not match the ImageName pattern " +
                                quote(kImageNamePattern) + " (service model " + date() +
                                "). Letters, digits, hyphen, and underscore only \u2014 no dots and no slashes, which "
                                "are the two separators a namespaced name reaches for first.");
    }
  }
  return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The reference is the base's own, or the base's pinned by a digest.
bool pairs_with(std::string_view reference, std::string_view docker_ref) {
  if (reference == docker_ref) return true;
  constexpr std::string_view kPin = "@sha256:";
  // substr clamps its length, so a shorter reference simply compares unequal. Once this passes,
  // the reference is at least as long as docker_ref and the substr on the next line cannot throw.
  if (reference.substr(0, docker_ref.size()) != docker_ref) return false;
  auto rest = reference.substr(docker_ref.size());
  // What follows the shared prefix has to be a digest pin and nothing else. With docker_ref
  // "debian", the reference "debian:12" leaves ":12" and is refused, as is "debian-slim".
  if (rest.substr(0, kPin.size()) != kPin) return false;
  rest.remove_prefix(kPin.size());
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; the exact length also rules out trailing
  // text.
  if (rest.size() != 64) return false;
  for (char c : rest) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// The value of the last line with this keyword: the rest of the line, trimmed.
std::optional<std::string_view> last_instruction_value(std::string_view text, std::string_view keyword) {
  // Stays unset when no line has the keyword, while a bare keyword gives an empty view; callers
  // rely on that difference. The view points into `text` and must not outlive it.
  std::optional<std::string_view> value;
  for (auto line : dockerfile::lines(text)) {
    auto w = dockerfile::words(line);
    if (w.empty() || !ascii_iequals(w[0], keyword)) continue;
    // Depends on words() returning views into `line`, which makes the pointer difference the
    // keyword's offset. For "  CMD /rozovu" the offset is 2 and the length 3, so the value starts
    // from position 5 before trimming. With copied words the subtraction would be meaningless.
    const std::size_t after = static_cast<std::size_t>(w[0].data() - line.data()) + w[0].size();
    value = trim_whitespace(line.substr(after));
  }
  return value;
}

bool is_empty_exec_form(std::string_view value) {
  auto v = trim_whitespace(value);
  // The size test comes first so that front() and back() never see an empty view and size() - 2
  // below cannot wrap. Both "[]" and "[ ]" count as empty.
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  return trim_whitespace(v.substr(1, v.size() - 2)).empty();
}

// Compares the caller's Dockerfile with the rest of the request: base image, port, keepalive,
// entrypoint, command, then project files. `port` must be the one the create call sends, because
// the daemon has to listen on that port.
Result<void> check_own_dockerfile(std::uint16_t port, const control::ImageBuildRequest& request,
                                  std::string_view text) {
  const auto& base = request.base_image;
  // Without a FROM reference there is nothing to compare, and the check moves on to the port.
  if (auto reference = dockerfile::from_reference(text); reference && !pairs_with(*reference, base.docker_ref)) {
    return Error::invalid_arg(
        "the Dockerfile's FROM is " + quote(*reference) + " but base image " + quote(base.name) + " pairs with " +
        quote(base.docker_ref) +
        ". These must agree: baseImageArn and the FROM select the same base, and a mismatch builds against a base "
        "none of the measured platform behaviour applies to. Use default_dockerfile with this base, or pass a "
        "BaseImage whose docker_ref matches.");
  }

  const std::string sandbox_port = std::to_string(port);
  constexpr std::string_view kHookTail =
      "These must agree: the platform calls the build-time ready/validate hooks on the port in the create call, and "
      "a daemon listening on ";
  constexpr std::string_view kHookTail2 =
      " answers none of them \u2014 the docker build succeeds, the daemon logs that it is listening, and the image "
      "still fails with CREATE_FAILED naming no port. ";
  // The 16-bit maximum makes a value such as 70000 unusable, so it is handled like an unset
  // variable. For a client on port 8080, a Dockerfile value of 9000 is refused here and a missing
  // one in the else branch; for a client on 9000, a missing value passes.
  if (auto set = dockerfile::env_number(text, "ROZOVU_PORT", std::numeric_limits<std::uint16_t>::max())) {
    if (*set != port) {
      const std::string p = std::to_string(*set);
      return Error::invalid_arg("the Dockerfile sets ENV ROZOVU_PORT=" + p + " but this client sends hooks.port=" +
                                sandbox_port + ". " + std::string(kHookTail) + p + std::string(kHookTail2) +
                                "Set ENV ROZOVU_PORT=" + sandbox_port +
                                " in the Dockerfile, or build it with default_dockerfile, which derives the value "
                                "from the same port.");
    }
  } else if (port != kDaemonDefaultPort) {
    return Error::invalid_arg("this client sends hooks.port=" + sandbox_port +
                              " but the Dockerfile sets no usable ROZOVU_PORT, so the daemon will listen on its own "
                              "default of 9000. " + std::string(kHookTail) + "9000" + std::string(kHookTail2) +
                              "Add ENV ROZOVU_PORT=" + sandbox_port +
                              " to the Dockerfile, or build it with default_dockerfile, which derives the value from "
                              "the same port.");
  }

  QV_CHECK(check_keepalive(text));

  // Only the last ENTRYPOINT counts, so one naming a program passes when a later `ENTRYPOINT []`
  // clears it. Having no ENTRYPOINT line passes too.
  if (auto entrypoint = last_instruction_value(text, "ENTRYPOINT"); entrypoint && !is_empty_exec_form(*entrypoint)) {
    return Error::invalid_arg(
        "the Dockerfile sets ENTRYPOINT " + std::string(*entrypoint) +
        ", which makes any CMD its arguments rather than the container's process \u2014 so the daemon this client "
        "uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the image "
        "fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names ENTRYPOINT. Set "
        "`ENTRYPOINT []` alongside `CMD [\"/rozovu\"]`, or build with default_dockerfile, which sets both.");
  }
  auto cmd = last_instruction_value(text, "CMD");
  // Three forms are treated alike: no CMD line, a bare CMD and an empty list such as `CMD []`. The
  // null test has to stay first, since the other two dereference the value.
  if (!cmd || cmd->empty() || is_empty_exec_form(*cmd)) {
    return Error::invalid_arg(
        "the Dockerfile has no CMD, so the container runs the base image's default process and the daemon this "
        "client uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the "
        "image fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names CMD. Add "
        "`ENTRYPOINT []` and `CMD [\"/rozovu\"]`, or build with default_dockerfile, which sets both.");
  }

  if (request.project) {
    const auto& info = ecosystem_info(request.project->ecosystem);
    // A plain, case-sensitive substring search over the whole text, made only when the request
    // carries project files. The manifest's name is not searched for.
    if (text.find(info.lockfile) == std::string_view::npos) {
      const std::string lock(info.lockfile);
      return Error::invalid_arg(
          "the request carries project files (" + lock + " and " + std::string(info.manifest) +
          ") but the Dockerfile never mentions " + lock +
          ", so the image would bake no environment layer: the build succeeds, and every launch still installs "
          "dependencies inside the guest with nothing naming the COPY that was never written. Copy the pair and "
          "install from the lockfile (" + std::string(info.install) +
          "), or build with default_dockerfile, which derives both lines \u2014 or drop the project files if the "
          "layer is not wanted.");
    }
  }
  return {};
}

// next_code_point moves `i` forward itself, which is why the loop header has no increment. Empty
// text returns true, so check_tags must test for an empty key separately, while an empty value
// passes without a special case.
bool all_tag_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_tag_character(next_code_point(text, i))) return false;
  }
  return true;
}

// Finishes with a key before looking at its value, so the messages about a value can quote a key
// already known to be well formed.
Result<void> check_tags(const json::TextMap& tags) {
  for (const auto& [key, value] : tags) {
    if (key.empty()) {
      return Error::invalid_arg("a tag key is empty, but TagKey requires at least 1 character (service model " +
                                date() +
                                "). Note TagValue's minimum is 0, so an empty tag *value* is legal and an empty key "
                                "is not.");
    }
    if (key.size() > kTagKeyMax) {
      return Error::invalid_arg("the tag key " + quote(key) + " is " + num(key.size()) +
                                " characters, over the TagKey ceiling of " + num(kTagKeyMax) + " (service model " +
                                date() + "). TagValue allows " + num(kTagValueMax) +
                                ", so the two halves are not interchangeable.");
    }
    if (!all_tag_characters(key)) {
      return Error::invalid_arg("the tag key " + quote(key) + " has a character outside the TagKey pattern " +
                                quote(kTagPattern) + " (service model " + date() +
                                "). Letters, digits, separators, and `_ . : / = + - @` \u2014 spaces and non-Latin "
                                "scripts are fine, commas and `#` and `%` are not, and neither is a newline (it is a "
                                "control character, not a separator).");
    }
    if (value.size() > kTagValueMax) {
      return Error::invalid_arg("the value of tag " + quote(key) + " is " + num(value.size()) +
                                " characters, over the TagValue ceiling of " + num(kTagValueMax) +
                                " (service model " + date() + ").");
    }
    if (!all_tag_characters(value)) {
      return Error::invalid_arg("the value of tag " + quote(key) + " has a character outside the TagValue pattern " +
                                quote(kTagPattern) + " (service model " + date() +
                                "). It is the same character set the key takes; the value differs only in allowing "
                                "an empty string.");
    }
  }
  return {};
}

}  // namespace

Result<void> check_build_request(const Region& region, std::uint16_t agent_port,
                                 const control::ImageBuildRequest& request) {
  QV_CHECK(check_image_name(request.name));

  // A working directory from either source is enough: one the base image declares, or a WORKDIR in
  // the Dockerfile. The optional is tested before it is dereferenced, so a request without a
  // Dockerfile depends on the base alone.
  if (request.inherit_workdir && request.base_image.working_dir.empty() &&
      !(request.dockerfile && dockerfile::sets_workdir(*request.dockerfile))) {
    return Error::invalid_arg(
        "inherit_workdir was requested but base image " + quote(request.base_image.name) +
        " declares no WorkingDir and the Dockerfile sets none. Most public ARM64 base images leave it empty "
        "(docs/PLATFORM.md, 'Most public ARM64 base images have no WORKDIR'), so there is nothing to inherit and "
        "every relative path would resolve against `/`. Pass a workdir to default_dockerfile, or set WORKDIR in your "
        "own Dockerfile.");
  }

  if (request.dockerfile) {
    QV_CHECK(check_own_dockerfile(agent_port, request, *request.dockerfile));
  }
  if (request.base_image_version) {
    QV_CHECK(check_version("baseImageVersion", *request.base_image_version));
  }
  if (request.log_group) {
    QV_CHECK(check_log_group(*request.log_group));
  }
  if (request.log_stream) {
    // The group was already checked above if it is present, so only its absence is left to test
    // before the stream's own shape.
    if (!request.log_group) {
      return Error::invalid_arg(
          "logging.cloudWatch.logStream was configured with no logGroup. The stream lives inside the group, and with "
          "no group configured the service creates one with random stream names \u2014 so a configured stream alone "
          "names a location that does not exist. Configure the group too, or drop the stream.");
    }
    QV_CHECK(check_log_stream(*request.log_stream));
  }
  QV_CHECK(check_role_arn("buildRoleArn", request.build_role_arn));
  QV_CHECK(check_non_blank_string("codeArtifact.uri", request.code_artifact_uri));
  // This ARN is worked out from the region and the base image rather than taken from the request
  // as it stands.
  QV_CHECK(check_non_blank_string("baseImageArn", control::managed_base_arn(region, request.base_image)));
  QV_CHECK(check_tags(request.tags));
  if (!request.binary.empty()) {
    // A view with an explicit length neither copies the binary nor stops at its zero bytes. An
    // empty binary skips the ELF check altogether.
    const std::string_view bytes(reinterpret_cast<const char*>(request.binary.data()), request.binary.size());
    QV_CHECK(rozovu::require_aarch64_elf(bytes));
  }
  return {};
}

}  // namespace quorvel::image
