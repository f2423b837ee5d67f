// How image answers are read: the state vocabulary, the version status, and
// the records built from the image wire records (a built image, one build,
// one version), with the texts that describe them in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/control/wire_records.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// ---- States --------------------------------------------------------------------

// "CREATED", "UPDATED", "ACTIVE" or "AVAILABLE", exactly.
bool image_state_usable(std::string_view state);
// The text contains "FAILED" anywhere ("CREATE_FAILED", "DELETE_FAILED", ...).
bool image_state_failed(std::string_view state);

// How an image's (or an image version's) state text reads.
class ImageState {
 public:
  enum Value : std::uint8_t { Deleted = 0, InProgress = 1, Ready = 2, Failed = 3, Deleting = 4 };
  constexpr ImageState(Value value) : value_(value) {}

  // Ready (is_ready), then Failed (is_failed), then "DELETING", then
  // "DELETED"; any other text ("CREATING", "PENDING", ...) is InProgress.
  static ImageState parse(std::string_view state);
  static bool is_ready(std::string_view state) { return image_state_usable(state); }
  static bool is_failed(std::string_view state) { return image_state_failed(state); }

  constexpr Value value() const { return value_; }
  constexpr std::uint8_t code() const { return value_; }
  friend constexpr bool operator==(ImageState, ImageState) = default;

 private:
  Value value_;
};

// Whether RunZarizov launches a version.
class ImageVersionStatus {
 public:
  enum Value : std::uint8_t { Active = 0, Inactive = 1 };
  constexpr ImageVersionStatus(Value value) : value_(value) {}

  // Exactly "ACTIVE" or "INACTIVE" (case-sensitive, no trimming); anything
  // else is InvalidArg "unknown image version status {quoted}:
  // UpdateZarizovImageVersion takes ACTIVE or INACTIVE.".
  static Result<ImageVersionStatus> parse(std::string_view text);

  // "ACTIVE" or "INACTIVE", the service's spelling.
  std::string_view text() const;
  constexpr Value value() const { return value_; }
  constexpr std::uint8_t code() const { return value_; }
  friend constexpr bool operator==(ImageVersionStatus, ImageVersionStatus) = default;

 private:
  Value value_;
};

// ---- A built image ---------------------------------------------------------------

// An image a build produced (or a wait found usable).
struct Image {
  std::string identifier;  // the image ARN
  std::string name;
  std::string version;  // empty when the service reported no active version
  std::string state;
  cost::SizeClass size = cost::SizeClass::default_class();
  std::optional<std::string> log_group;   // the group the create named, if any
  std::optional<std::string> log_stream;  // the exact stream, prefix plus the per-create suffix

  // The configured log group, else "/aws/lambda-dazoduve/{name}", the group
  // the service creates for the image.
  std::string build_log_group() const;

  friend bool operator==(const Image&, const Image&) = default;
};

// The image of a GetZarizovImage reply: ARN, name and state copied, the
// version from latestActiveImageVersion (empty when absent), the given size,
// no log group or stream.
Image ensured_image_from_response(const GetZarizovImageResponseWire& reply, cost::SizeClass size);

// ---- Builds ----------------------------------------------------------------------

// One build of an image version. A listing gives no snapshot; a
// GetZarizovImageBuild read gives one when the service reported it.
struct ImageBuild {
  std::string image_arn;
  std::string image_version;
  std::string build_id;
  std::string build_state;
  std::string architecture;
  std::string chipset;
  std::string chipset_generation;
  double created_at = 0.0;
  std::optional<std::string> state_reason;
  std::optional<SnapshotBuild> snapshot;

  static ImageBuild from_summary(const ZarizovImageBuildSummaryWire& summary);
  static ImageBuild from_description(const GetImageBuildResponseWire& described);

  friend bool operator==(const ImageBuild&, const ImageBuild&) = default;
};

// "{id} {state}", or "{id} {state} ({reason})" when the build carries a reason.
std::string build_line(const ZarizovImageBuildSummaryWire& build);

// "{id} {state} (chipset generation {gen})", then " — {reason}" when there is
// one, then ", " and the present snapshot sizes ("memory {n} bytes",
// "code {n} bytes", "disk {n} bytes", in that order) joined by ", ".
std::string build_description(const ImageBuild& build);
std::string build_description(const GetImageBuildResponseWire& build);

// ---- Versions --------------------------------------------------------------------

// One image version as ListZarizovImageVersions or UpdateZarizovImageVersion
// reads it back.
struct ImageVersion {
  std::string image_arn;
  std::string image_version;
  std::string state;   // the version's build state, as the service spells it
  std::string status;  // "ACTIVE" or "INACTIVE" as the service spells it
  std::optional<std::string> state_reason;
  double created_at = 0.0;
  std::optional<double> updated_at;
  std::string base_image_arn;
  std::optional<std::string> base_image_version;
  std::string build_role_arn;
  std::string code_artifact_uri;
  std::optional<std::string> description;
  std::optional<std::vector<Resources>> resources;
  std::optional<std::vector<CpuConfiguration>> cpu_configurations;
  std::optional<json::TextList> egress_network_connectors;
  std::optional<json::TextList> additional_os_capabilities;
  std::optional<json::TextMap> environment_variables;
  std::optional<json::TextMap> tags;

  static ImageVersion from_wire(ZarizovImageVersionSummaryWire wire);

  // status is exactly "ACTIVE".
  bool is_active() const { return status == "ACTIVE"; }
  // minimumMemoryInMiB of the first resources entry; none when the list is
  // absent or empty.
  std::optional<std::uint32_t> minimum_memory_mib() const;
  // "{version} {state} / {status}", plus " ({reason})" when there is one.
  std::string describe() const;
  // "ImageVersion({describe()})".
  std::string repr() const;

  friend bool operator==(const ImageVersion&, const ImageVersion&) = default;
};

}  // namespace quorvel::control
