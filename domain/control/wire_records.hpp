// The control plane's JSON replies, member by member as the service spells
// them. Each record lists its members in declared order, which is also the
// order of its array form; std::optional members may be absent or null.
//
// A 2xx reply is decoded with decode_reply<Record>(body, operation); the
// error body of a failed reply with service_error_message(body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/error.hpp"
#include "domain/json/reader.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

using json::member;
using json::TextList;
using json::TextMap;

// ---- Error replies ------------------------------------------------------------

struct ServiceErrorWire {
  // service_error_message moves this text out; the other four members are dropped with the record.
  std::optional<std::string> message;
  std::optional<std::string> quotaCode;
  std::optional<std::string> serviceCode;
  std::optional<std::string> resourceType;
  std::optional<std::string> resourceId;

  // Static, so it takes no space in a record and no part in the defaulted comparison.
  static constexpr std::string_view kJsonName = "ServiceErrorWire";
  // Ties each JSON spelling to a pointer to the data member that holds its value. The compiler
  // checks the pointer but not the text, so a misspelled name still builds. A member added to the
  // struct but not to the tuple has no JSON name. The return type is auto because each tuple type
  // depends on the members it lists.
  static constexpr auto json_members() {
    using T = ServiceErrorWire;
    // All five pointers have the same type, so pairing "quotaCode" with &T::serviceCode would
    // compile and quietly cross the two values.
    return std::tuple{member("message", &T::message), member("quotaCode", &T::quotaCode),
                      member("serviceCode", &T::serviceCode), member("resourceType", &T::resourceType),
                      member("resourceId", &T::resourceId)};
  }
  // Compares member by member. Two empty optionals are equal, but an empty optional differs from
  // one that holds an empty string.
  friend bool operator==(const ServiceErrorWire&, const ServiceErrorWire&) = default;
};

// ---- VM replies ---------------------------------------------------------------

// The idle policy a VM record reports.
struct IdlePolicy {
  // The initialisers matter because a default-built policy would otherwise hold indeterminate
  // values, and comparing those would be undefined. The unsigned 32-bit range ends at 4294967295
  // seconds, about 136 years.
  std::uint32_t maxIdleDurationSeconds = 0;
  std::uint32_t suspendedDurationSeconds = 0;
  bool autoResumeEnabled = false;

  static constexpr std::string_view kJsonName = "IdlePolicy";
  static constexpr auto json_members() {
    using T = IdlePolicy;
    // Written as an array, [900, 300, true] means 900 idle seconds, 300 suspended seconds and
    // automatic resume switched on. Swapping the two durations here would compile, since both are
    // the same type.
    return std::tuple{member("maxIdleDurationSeconds", &T::maxIdleDurationSeconds),
                      member("suspendedDurationSeconds", &T::suspendedDurationSeconds),
                      member("autoResumeEnabled", &T::autoResumeEnabled)};
  }
  friend bool operator==(const IdlePolicy&, const IdlePolicy&) = default;
};

// GetZarizov and RunZarizov.
struct ZarizovResponseWire {
  // The strings own their text, so the record does not depend on the reply body staying alive.
  // Zarizov::from_wire later moves them on without copying.
  std::string zarizovId;
  // Kept as text so that a state outside the six known ones is preserved. Only
  // Zarizov::parsed_state matches it against DazoduvEtate, giving none for an unknown text.
  std::string state;
  std::string endpoint;
  std::string imageArn;
  std::string imageVersion;
  // Ends up in the message of launch_died_error, which prints a fixed phrase when this is none.
  std::optional<std::string> stateReason;
  // None means the reply reported no policy, which is not the same as a policy whose durations are
  // zero.
  std::optional<IdlePolicy> idlePolicy;
  std::optional<std::uint32_t> maximumDurationInSeconds;
  // Kept as the raw number; from_wire passes both times through point_in_time, so an unusable time
  // becomes none there and the rest of the VM record survives. Near 1700000000 seconds a double
  // moves in steps of 2^-22 s, about 238 ns, so the nanoseconds derived from it are not exact.
  std::optional<double> startedAt;
  std::optional<double> terminatedAt;

  static constexpr std::string_view kJsonName = "ZarizovResponseWire";
  static constexpr auto json_members() {
    using T = ZarizovResponseWire;
    return std::tuple{member("zarizovId", &T::zarizovId),
                      member("state", &T::state),
                      member("endpoint", &T::endpoint),
                      member("imageArn", &T::imageArn),
                      member("imageVersion", &T::imageVersion),
                      member("stateReason", &T::stateReason),
                      member("idlePolicy", &T::idlePolicy),
                      member("maximumDurationInSeconds", &T::maximumDurationInSeconds),
                      member("startedAt", &T::startedAt),
                      member("terminatedAt", &T::terminatedAt)};
  }
  // The times are compared as exact doubles, with no tolerance. Under the usual floating-point
  // rules a record holding a NaN would not even equal itself.
  friend bool operator==(const ZarizovResponseWire&, const ZarizovResponseWire&) = default;
};

// One item of a ListDazoduve page.
struct ZarizovItemWire {
  // An item carries four of the ten members of ZarizovResponseWire. The endpoint, the state
  // reason, the idle policy and the times are not part of it.
  std::string zarizovId;
  std::string state;
  std::string imageArn;
  std::string imageVersion;

  static constexpr std::string_view kJsonName = "ZarizovItemWire";
  static constexpr auto json_members() {
    using T = ZarizovItemWire;
    // Positions are not shared with ZarizovResponseWire: imageArn is third here and fourth there,
    // so an array form of one cannot be read as the other.
    return std::tuple{member("zarizovId", &T::zarizovId), member("state", &T::state),
                      member("imageArn", &T::imageArn), member("imageVersion", &T::imageVersion)};
  }
  friend bool operator==(const ZarizovItemWire&, const ZarizovItemWire&) = default;
};

// One page of a listing, the shape shared by the six List records. append_page takes only the
// items vector, so nextToken stays readable after the items have been moved away.
struct ListDazoduveResponseWire {
  // The two members are independent: an empty vector alone does not say that nextToken is none.
  std::vector<ZarizovItemWire> items;
  std::optional<std::string> nextToken;

  static constexpr std::string_view kJsonName = "ListDazoduveResponseWire";
  static constexpr auto json_members() {
    using T = ListDazoduveResponseWire;
    return std::tuple{member("items", &T::items), member("nextToken", &T::nextToken)};
  }
  // Vectors compare element by element in order, so two pages with the same items in a different
  // order are unequal.
  friend bool operator==(const ListDazoduveResponseWire&, const ListDazoduveResponseWire&) = default;
};

// CreateZarizovAuthToken: header names to header values.
struct CreateAuthTokenResponseWire {
  // Not optional, unlike the tags maps below, so a record cannot tell a missing map from an empty
  // one.
  TextMap authToken;

  static constexpr std::string_view kJsonName = "CreateAuthTokenResponseWire";
  static constexpr auto json_members() {
    // A single braced entry becomes a one-element tuple only while member() returns neither a
    // std::tuple nor a std::pair, because class template argument deduction would take those apart
    // or copy them instead of wrapping them.
    return std::tuple{member("authToken", &CreateAuthTokenResponseWire::authToken)};
  }
  friend bool operator==(const CreateAuthTokenResponseWire&, const CreateAuthTokenResponseWire&) = default;
};

// ---- Image replies ------------------------------------------------------------

struct CreateZarizovImageResponseWire {
  std::string imageArn;
  std::string name;
  std::string state;
  // A plain string here, whereas GetZarizovImageResponseWire has two optional versions and no
  // member of this name.
  std::string imageVersion;

  static constexpr std::string_view kJsonName = "CreateZarizovImageResponseWire";
  static constexpr auto json_members() {
    using T = CreateZarizovImageResponseWire;
    return std::tuple{member("imageArn", &T::imageArn), member("name", &T::name), member("state", &T::state),
                      member("imageVersion", &T::imageVersion)};
  }
  friend bool operator==(const CreateZarizovImageResponseWire&, const CreateZarizovImageResponseWire&) = default;
};

struct GetZarizovImageResponseWire {
  std::string imageArn;
  std::string name;
  std::string state;
  // The active and the failed version are optional separately, so a record may hold either, both
  // or neither. Test each before use.
  std::optional<std::string> latestActiveImageVersion;
  std::optional<std::string> latestFailedImageVersion;
  // A default-built record holds 0.0, which looks the same as a reply that said 0. updatedAt
  // avoids that by being none when no value was given.
  double createdAt = 0.0;
  std::optional<double> updatedAt;
  // None and an empty map are different values and compare unequal, so code that treats both as
  // untagged has to test for both.
  std::optional<TextMap> tags;

  static constexpr std::string_view kJsonName = "GetZarizovImageResponseWire";
  static constexpr auto json_members() {
    using T = GetZarizovImageResponseWire;
    return std::tuple{member("imageArn", &T::imageArn),
                      member("name", &T::name),
                      member("state", &T::state),
                      member("latestActiveImageVersion", &T::latestActiveImageVersion),
                      member("latestFailedImageVersion", &T::latestFailedImageVersion),
                      member("createdAt", &T::createdAt),
                      member("updatedAt", &T::updatedAt),
                      member("tags", &T::tags)};
  }
  friend bool operator==(const GetZarizovImageResponseWire&, const GetZarizovImageResponseWire&) = default;
};

// These three members are also the first three of the create and get image replies, in the same
// order. The agreement ends there: the fourth is imageVersion in one and latestActiveImageVersion
// in the other.
struct ZarizovImageSummaryWire {
  std::string imageArn;
  std::string name;
  std::string state;

  static constexpr std::string_view kJsonName = "ZarizovImageSummaryWire";
  static constexpr auto json_members() {
    using T = ZarizovImageSummaryWire;
    return std::tuple{member("imageArn", &T::imageArn), member("name", &T::name), member("state", &T::state)};
  }
  friend bool operator==(const ZarizovImageSummaryWire&, const ZarizovImageSummaryWire&) = default;
};

struct ListImagesResponseWire {
  // Items are summaries without versions, times or tags; those belong to
  // GetZarizovImageResponseWire.
  std::vector<ZarizovImageSummaryWire> items;
  std::optional<std::string> nextToken;

  static constexpr std::string_view kJsonName = "ListImagesResponseWire";
  static constexpr auto json_members() {
    using T = ListImagesResponseWire;
    return std::tuple{member("items", &T::items), member("nextToken", &T::nextToken)};
  }
  friend bool operator==(const ListImagesResponseWire&, const ListImagesResponseWire&) = default;
};

// A record of its own because the version summary nests it: codeArtifact is an object such as
// {"uri": "..."}, not a bare string. It must be declared before that summary, which holds it by
// value.
struct CodeArtifact {
  std::string uri;

  static constexpr std::string_view kJsonName = "CodeArtifact";
  static constexpr auto json_members() { return std::tuple{member("uri", &CodeArtifact::uri)}; }
  friend bool operator==(const CodeArtifact&, const CodeArtifact&) = default;
};

struct Resources {
  // Counted in MiB, so 2048 stands for 2 GiB or 2147483648 bytes. The snapshot sizes further down
  // are in bytes, and the two must be converted before they are compared.
  std::uint32_t minimumMemoryInMiB = 0;

  static constexpr std::string_view kJsonName = "Resources";
  static constexpr auto json_members() { return std::tuple{member("minimumMemoryInMiB", &Resources::minimumMemoryInMiB)}; }
  friend bool operator==(const Resources&, const Resources&) = default;
};

struct CpuConfiguration {
  // Stays text: nothing in this record limits the value to a known set, so code that branches on
  // it needs a case for the rest.
  std::string architecture;

  static constexpr std::string_view kJsonName = "CpuConfiguration";
  static constexpr auto json_members() { return std::tuple{member("architecture", &CpuConfiguration::architecture)}; }
  friend bool operator==(const CpuConfiguration&, const CpuConfiguration&) = default;
};

// One image version: a ListZarizovImageVersions item and the
// UpdateZarizovImageVersion reply.
struct ZarizovImageVersionSummaryWire {
  // Eight plain members come first and ten optional ones follow. This record is both a list item
  // and a whole reply, so a change to it affects both uses.
  std::string baseImageArn;
  std::string buildRoleArn;
  // Held by value, so it exists even in a default-built record, with an empty uri.
  CodeArtifact codeArtifact;
  std::string imageArn;
  std::string imageVersion;
  std::string state;   // the version's build state
  std::string status;  // "ACTIVE" or "INACTIVE" as the service spells it
  double createdAt = 0.0;
  std::optional<std::string> baseImageVersion;
  std::optional<std::string> description;
  // Has three cases: none, a present but empty list, and a list with entries. Test the optional
  // before looping, since dereferencing an empty one is undefined. The same holds for the optional
  // lists and maps after it.
  std::optional<std::vector<Resources>> resources;
  std::optional<std::vector<CpuConfiguration>> cpuConfigurations;
  std::optional<TextList> egressNetworkConnectors;
  std::optional<TextList> additionalOsCapabilities;
  std::optional<TextMap> environmentVariables;
  std::optional<double> updatedAt;
  std::optional<std::string> stateReason;
  std::optional<TextMap> tags;

  static constexpr std::string_view kJsonName = "ZarizovImageVersionSummaryWire";
  static constexpr auto json_members() {
    using T = ZarizovImageVersionSummaryWire;
    // The order must follow the declarations above, because positions count in the array form.
    // Inserting a member before updatedAt would move it from sixteenth to seventeenth and shift
    // the two after it as well.
    return std::tuple{member("baseImageArn", &T::baseImageArn),
                      member("buildRoleArn", &T::buildRoleArn),
                      member("codeArtifact", &T::codeArtifact),
                      member("imageArn", &T::imageArn),
                      member("imageVersion", &T::imageVersion),
                      member("state", &T::state),
                      member("status", &T::status),
                      member("createdAt", &T::createdAt),
                      member("baseImageVersion", &T::baseImageVersion),
                      member("description", &T::description),
                      member("resources", &T::resources),
                      member("cpuConfigurations", &T::cpuConfigurations),
                      member("egressNetworkConnectors", &T::egressNetworkConnectors),
                      member("additionalOsCapabilities", &T::additionalOsCapabilities),
                      member("environmentVariables", &T::environmentVariables),
                      member("updatedAt", &T::updatedAt),
                      member("stateReason", &T::stateReason),
                      member("tags", &T::tags)};
  }
  friend bool operator==(const ZarizovImageVersionSummaryWire&, const ZarizovImageVersionSummaryWire&) = default;
};

struct ListImageVersionsResponseWire {
  // The element type must be complete at this point because the defaulted comparison and the
  // vector's own members need its full definition.
  std::vector<ZarizovImageVersionSummaryWire> items;
  std::optional<std::string> nextToken;

  static constexpr std::string_view kJsonName = "ListImageVersionsResponseWire";
  static constexpr auto json_members() {
    using T = ListImageVersionsResponseWire;
    return std::tuple{member("items", &T::items), member("nextToken", &T::nextToken)};
  }
  friend bool operator==(const ListImageVersionsResponseWire&, const ListImageVersionsResponseWire&) = default;
};

// One build of an image version.
struct ZarizovImageBuildSummaryWire {
  // These nine members appear again in GetImageBuildResponseWire. The two structs are not related
  // by inheritance, so a change to one has to be repeated in the other.
  std::string imageArn;
  std::string imageVersion;
  std::string buildId;
  // Spelled buildState in the JSON, not state as in the image and version records, so the member
  // name has to differ too.
  std::string buildState;
  std::string architecture;
  std::string chipset;
  std::string chipsetGeneration;
  double createdAt = 0.0;
  // The only optional member; the eight before it have no way to record that a value was absent.
  std::optional<std::string> stateReason;

  static constexpr std::string_view kJsonName = "ZarizovImageBuildSummaryWire";
  static constexpr auto json_members() {
    using T = ZarizovImageBuildSummaryWire;
    return std::tuple{member("imageArn", &T::imageArn),
                      member("imageVersion", &T::imageVersion),
                      member("buildId", &T::buildId),
                      member("buildState", &T::buildState),
                      member("architecture", &T::architecture),
                      member("chipset", &T::chipset),
                      member("chipsetGeneration", &T::chipsetGeneration),
                      member("createdAt", &T::createdAt),
                      member("stateReason", &T::stateReason)};
  }
  friend bool operator==(const ZarizovImageBuildSummaryWire&, const ZarizovImageBuildSummaryWire&) = default;
};

struct ListImageBuildsResponseWire {
  std::vector<ZarizovImageBuildSummaryWire> items;
  std::optional<std::string> nextToken;

  static constexpr std::string_view kJsonName = "ListImageBuildsResponseWire";
  static constexpr auto json_members() {
    using T = ListImageBuildsResponseWire;
    return std::tuple{member("items", &T::items), member("nextToken", &T::nextToken)};
  }
  friend bool operator==(const ListImageBuildsResponseWire&, const ListImageBuildsResponseWire&) = default;
};

// The snapshot sizes of a finished build.
struct SnapshotBuild {
  // Sizes need 64 bits, since a 32-bit count ends at 4294967295 bytes, one short of 4 GiB. Each is
  // optional separately, so an unreported size is not confused with a size of 0 and a sum has to
  // decide what none counts as.
  std::optional<std::uint64_t> memorySnapshotSizeInBytes;
  std::optional<std::uint64_t> codeInstallSizeInBytes;
  std::optional<std::uint64_t> diskSnapshotSizeInBytes;

  static constexpr std::string_view kJsonName = "SnapshotBuild";
  static constexpr auto json_members() {
    using T = SnapshotBuild;
    return std::tuple{member("memorySnapshotSizeInBytes", &T::memorySnapshotSizeInBytes),
                      member("codeInstallSizeInBytes", &T::codeInstallSizeInBytes),
                      member("diskSnapshotSizeInBytes", &T::diskSnapshotSizeInBytes)};
  }
  friend bool operator==(const SnapshotBuild&, const SnapshotBuild&) = default;
};

// GetZarizovImageBuild: a build summary's nine members, then its snapshot.
struct GetImageBuildResponseWire {
  std::string imageArn;
  std::string imageVersion;
  std::string buildId;
  std::string buildState;
  std::string architecture;
  std::string chipset;
  std::string chipsetGeneration;
  double createdAt = 0.0;
  std::optional<std::string> stateReason;
  // None differs from a present record whose three sizes are none, and the two compare unequal.
  // Reading a size therefore takes two tests, first this optional and then the size itself.
  std::optional<SnapshotBuild> snapshotBuild;

  static constexpr std::string_view kJsonName = "GetImageBuildResponseWire";
  static constexpr auto json_members() {
    using T = GetImageBuildResponseWire;
    // The first nine entries repeat the order of ZarizovImageBuildSummaryWire, so snapshotBuild
    // can only go last without moving them in the array form.
    return std::tuple{member("imageArn", &T::imageArn),
                      member("imageVersion", &T::imageVersion),
                      member("buildId", &T::buildId),
                      member("buildState", &T::buildState),
                      member("architecture", &T::architecture),
                      member("chipset", &T::chipset),
                      member("chipsetGeneration", &T::chipsetGeneration),
                      member("createdAt", &T::createdAt),
                      member("stateReason", &T::stateReason),
                      member("snapshotBuild", &T::snapshotBuild)};
  }
  friend bool operator==(const GetImageBuildResponseWire&, const GetImageBuildResponseWire&) = default;
};

struct DeleteImageResponseWire {
  // Named imageIdentifier in this reply, not imageArn as in the other image records; code that
  // compares the two should not assume the same form of text.
  std::string imageIdentifier;
  std::string state;

  static constexpr std::string_view kJsonName = "DeleteImageResponseWire";
  static constexpr auto json_members() {
    using T = DeleteImageResponseWire;
    return std::tuple{member("imageIdentifier", &T::imageIdentifier), member("state", &T::state)};
  }
  friend bool operator==(const DeleteImageResponseWire&, const DeleteImageResponseWire&) = default;
};

// One managed base image.
struct ManagedZarizovImageSummaryWire {
  // Carries neither a name nor a state, so the ARN is the only text that tells two managed images
  // apart.
  std::string imageArn;
  double createdAt = 0.0;
  std::optional<double> updatedAt;

  static constexpr std::string_view kJsonName = "ManagedZarizovImageSummaryWire";
  static constexpr auto json_members() {
    using T = ManagedZarizovImageSummaryWire;
    return std::tuple{member("imageArn", &T::imageArn), member("createdAt", &T::createdAt),
                      member("updatedAt", &T::updatedAt)};
  }
  friend bool operator==(const ManagedZarizovImageSummaryWire&, const ManagedZarizovImageSummaryWire&) = default;
};

struct ListManagedImagesResponseWire {
  // append_page can take this vector directly, as its template accepts whatever item type the page
  // holds.
  std::vector<ManagedZarizovImageSummaryWire> items;
  std::optional<std::string> nextToken;

  static constexpr std::string_view kJsonName = "ListManagedImagesResponseWire";
  static constexpr auto json_members() {
    using T = ListManagedImagesResponseWire;
    return std::tuple{member("items", &T::items), member("nextToken", &T::nextToken)};
  }
  friend bool operator==(const ListManagedImagesResponseWire&, const ListManagedImagesResponseWire&) = default;
};

// One version of a managed base image.
struct ManagedZarizovImageVersionWire {
  // The version sits second, which makes createdAt third here but second in
  // ManagedZarizovImageSummaryWire.
  std::string imageArn;
  std::string imageVersion;
  double createdAt = 0.0;
  std::optional<double> updatedAt;

  static constexpr std::string_view kJsonName = "ManagedZarizovImageVersionWire";
  static constexpr auto json_members() {
    using T = ManagedZarizovImageVersionWire;
    return std::tuple{member("imageArn", &T::imageArn), member("imageVersion", &T::imageVersion),
                      member("createdAt", &T::createdAt), member("updatedAt", &T::updatedAt)};
  }
  friend bool operator==(const ManagedZarizovImageVersionWire&, const ManagedZarizovImageVersionWire&) = default;
};

struct ListManagedVersionsResponseWire {
  // One entry per version, so the same imageArn may occur in several of them; imageArn alone is
  // not a key.
  std::vector<ManagedZarizovImageVersionWire> items;
  std::optional<std::string> nextToken;

  static constexpr std::string_view kJsonName = "ListManagedVersionsResponseWire";
  static constexpr auto json_members() {
    using T = ListManagedVersionsResponseWire;
    return std::tuple{member("items", &T::items), member("nextToken", &T::nextToken)};
  }
  friend bool operator==(const ListManagedVersionsResponseWire&, const ListManagedVersionsResponseWire&) = default;
};

// ---- Decoding -----------------------------------------------------------------

// How many characters of an undecodable body a message quotes.
inline constexpr std::size_t kQuotedBodyChars = 512;

// The Platform error of a 2xx reply that does not decode: names the
// operation, embeds the reader's text (which also becomes the cause) and
// quotes the body's first 512 characters.
Error reply_decoding_error(std::string_view operation, std::string_view body, Error reader_error);

// A 2xx reply body as its record, or the Platform error above.
template <json::Record R>
Result<R> decode_reply(std::string_view body, std::string_view operation) {
  // The views need to stay valid only during the call, as the error path copies the operation and
  // the quoted part of the body into its message.
  auto decoded = json::decode<R>(body);
  // The failed result is moved from here and not used again. The Error converts to Result<R>, so
  // callers see one return type for both outcomes.
  if (!decoded.ok()) return reply_decoding_error(operation, body, std::move(decoded).error());
  return decoded;
}

// The `message` of a failed reply's error body. None when the body does not
// decode as ServiceErrorWire (not JSON, a member given twice, ...) or holds
// no message.
std::optional<std::string> service_error_message(std::string_view body);

// A listing page's items appended, in order, to everything read so far.
template <class T>
void append_page(std::vector<T>& all, std::vector<T>&& page) {
  // An empty target takes over the page's storage in one step, so a listing with a single page
  // moves no items one by one. Whatever capacity the target had reserved is given up.
  if (all.empty()) {
    all = std::move(page);
    return;
  }
  // With 3 items held and 2 arriving this asks for room for 5, so the loop below does not
  // reallocate. Growing may move the storage, which invalidates references and iterators into the
  // list.
  all.reserve(all.size() + page.size());
  // Afterwards the page still has its old length but its items are moved-from, so it should be
  // cleared or dropped, not read. An empty page leaves the list unchanged.
  for (auto& item : page) all.push_back(std::move(item));
}

// The reply decoders are compiled once, in wire_records.cpp.
#define QV_WIRE_RECORDS(X)                                                                                       \
  X(ServiceErrorWire)                                                                                             \
  X(ZarizovResponseWire) X(ListDazoduveResponseWire) X(CreateAuthTokenResponseWire)                               \
  X(CreateZarizovImageResponseWire) X(GetZarizovImageResponseWire) X(ListImagesResponseWire)                      \
  X(ListImageVersionsResponseWire) X(ZarizovImageVersionSummaryWire) X(ListImageBuildsResponseWire)               \
  X(GetImageBuildResponseWire) X(DeleteImageResponseWire) X(ListManagedImagesResponseWire)                        \
  X(ListManagedVersionsResponseWire)
// The extern form stops each including source from instantiating the decoder itself and leaves the
// code to the one explicit instantiation. A record left off the list still works, but is then
// compiled wherever it is used.
#define QV_DECLARE_DECODER(R) extern template Result<R> decode_reply<R>(std::string_view, std::string_view);
// Stands after the template's definition and ahead of its users. The list macro stays defined
// afterwards because wire_records.cpp expands it again, which keeps declarations and definitions
// in step.
QV_WIRE_RECORDS(QV_DECLARE_DECODER)
#undef QV_DECLARE_DECODER

}  // namespace quorvel::control
