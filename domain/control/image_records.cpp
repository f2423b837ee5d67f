/*
 * Turns service replies about images, builds and versions into the client's own records, and
 * renders some of them as short lines of text. Builds arrive in two reply types that share one
 * field-by-field copy, and only the detailed one brings snapshot sizes. State texts are read by
 * plain comparison, so matching is case-sensitive. Optional reply fields stay optional in build
 * and version records, and the text functions leave out what is absent.
 */
#include "domain/control/image_records.hpp"

#include <utility>

#include "domain/control/launch_request.hpp"
#include "domain/text.hpp"

namespace quorvel::control {

bool image_state_usable(std::string_view state) {
  return state == "CREATED" || state == "UPDATED" || state == "ACTIVE" || state == "AVAILABLE";
}

// Searches for the word anywhere in the state, so "CREATE_FAILED" and "UPDATE_FAILED" both count
// without being listed.
bool image_state_failed(std::string_view state) { return state.find("FAILED") != std::string_view::npos; }

// A text that no test recognises falls through to InProgress, so an unfamiliar state reads as work
// still under way, not as an error.
ImageState ImageState::parse(std::string_view state) {
  if (is_ready(state)) return Ready;
  if (is_failed(state)) return Failed;
  if (state == "DELETING") return Deleting;
  if (state == "DELETED") return Deleted;
  return InProgress;
}

// Unlike ImageState::parse there is no fallback here: anything but the two exact words is refused,
// "active" in lower case included.
Result<ImageVersionStatus> ImageVersionStatus::parse(std::string_view text) {
  if (text == "ACTIVE") return ImageVersionStatus(Active);
  if (text == "INACTIVE") return ImageVersionStatus(Inactive);
  return Error::invalid_arg("unknown image version status " + quote(text) +
                            ": UpdateZarizovImageVersion takes ACTIVE or INACTIVE.");
}

std::string_view ImageVersionStatus::text() const { return value_ == Active ? "ACTIVE" : "INACTIVE"; }

// ---- A built image ---------------------------------------------------------------

std::string Image::build_log_group() const { return log_group_name(log_group, name); }

// The size is the caller's own and is not read from the reply. An image with no active version yet
// gets an empty version string, so an empty version means none.
Image ensured_image_from_response(const GetZarizovImageResponseWire& reply, cost::SizeClass size) {
  Image image;
  image.identifier = reply.imageArn;
  image.name = reply.name;
  image.version = reply.latestActiveImageVersion.value_or(std::string());
  image.state = reply.state;
  image.size = size;
  return image;
}

// ---- Builds ----------------------------------------------------------------------

namespace {

// A template because the summary and the detailed reply are separate types with the same field
// names. It fills what both have in common and leaves the snapshot to from_description.
template <class Wire>
ImageBuild build_from(const Wire& w) {
  ImageBuild b;
  b.image_arn = w.imageArn;
  b.image_version = w.imageVersion;
  b.build_id = w.buildId;
  b.build_state = w.buildState;
  b.architecture = w.architecture;
  b.chipset = w.chipset;
  b.chipset_generation = w.chipsetGeneration;
  b.created_at = w.createdAt;
  b.state_reason = w.stateReason;
  return b;
}

// Every present size follows what came before it after ", ".
void append_size(std::string& out, std::string_view label, const std::optional<std::uint64_t>& bytes) {
  // An absent size adds nothing, while a size of zero is still printed as "0 bytes", so the two
  // can be told apart.
  if (!bytes) return;
  out += ", ";
  out += label;
  out.push_back(' ');
  out += std::to_string(*bytes);
  out += " bytes";
}

}  // namespace

ImageBuild ImageBuild::from_summary(const ZarizovImageBuildSummaryWire& summary) { return build_from(summary); }

ImageBuild ImageBuild::from_description(const GetImageBuildResponseWire& described) {
  ImageBuild b = build_from(described);
  b.snapshot = described.snapshotBuild;
  return b;
}

std::string build_line(const ZarizovImageBuildSummaryWire& build) {
  std::string line = build.buildId + " " + build.buildState;
  if (build.stateReason) line += " (" + *build.stateReason + ")";
  return line;
}

// The parts come in a fixed order: id, state and chipset generation, then the reason after a dash,
// then the sizes. Build "b1" in state "X" of generation "3" with only a code size of 10 gives "b1
// X (chipset generation 3), code 10 bytes".
std::string build_description(const ImageBuild& build) {
  std::string text = build.build_id + " " + build.build_state + " (chipset generation " + build.chipset_generation + ")";
  if (build.state_reason) text += " \u2014 " + *build.state_reason;
  if (build.snapshot) {
    append_size(text, "memory", build.snapshot->memorySnapshotSizeInBytes);
    append_size(text, "code", build.snapshot->codeInstallSizeInBytes);
    append_size(text, "disk", build.snapshot->diskSnapshotSizeInBytes);
  }
  return text;
}

// Converts to the common record first, so both overloads produce the same text.
std::string build_description(const GetImageBuildResponseWire& build) {
  return build_description(ImageBuild::from_description(build));
}

// ---- Versions --------------------------------------------------------------------

ImageVersion ImageVersion::from_wire(ZarizovImageVersionSummaryWire wire) {
  // The wire object is taken by value and emptied by moves, so strings and lists need no copying
  // when the caller hands over a temporary.
  ImageVersion v;
  v.image_arn = std::move(wire.imageArn);
  v.image_version = std::move(wire.imageVersion);
  v.state = std::move(wire.state);
  v.status = std::move(wire.status);
  v.state_reason = std::move(wire.stateReason);
  v.created_at = wire.createdAt;
  v.updated_at = wire.updatedAt;
  v.base_image_arn = std::move(wire.baseImageArn);
  v.base_image_version = std::move(wire.baseImageVersion);
  v.build_role_arn = std::move(wire.buildRoleArn);
  v.code_artifact_uri = std::move(wire.codeArtifact.uri);
  v.description = std::move(wire.description);
  v.resources = std::move(wire.resources);
  v.cpu_configurations = std::move(wire.cpuConfigurations);
  v.egress_network_connectors = std::move(wire.egressNetworkConnectors);
  v.additional_os_capabilities = std::move(wire.additionalOsCapabilities);
  v.environment_variables = std::move(wire.environmentVariables);
  v.tags = std::move(wire.tags);
  return v;
}

// Reads the first resources entry only. Both an absent list and an empty one give no value, and
// the emptiness test has to come before front(), which is undefined on an empty list.
std::optional<std::uint32_t> ImageVersion::minimum_memory_mib() const {
  if (!resources || resources->empty()) return std::nullopt;
  return resources->front().minimumMemoryInMiB;
}

// State and status are separate fields and both are shown: version "2" in state "S" with status
// "ACTIVE" reads "2 S / ACTIVE", followed by any reason in brackets.
std::string ImageVersion::describe() const {
  std::string text = image_version + " " + state + " / " + status;
  if (state_reason) text += " (" + *state_reason + ")";
  return text;
}

std::string ImageVersion::repr() const { return "ImageVersion(" + describe() + ")"; }

}  // namespace quorvel::control
