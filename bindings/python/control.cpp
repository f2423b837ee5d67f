// The control group: the ControlPlane class and the records its answers
// arrive in (Zarizov, DazoduvEummary, IdlePolicy, ImageSummary, ImageBuild,
// ImageVersion), and the image records the sandbox group publishes (Image,
// ManagedBaseVersion). The records are immutable: getters and a repr, no
// constructor.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/control/plane_calls.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/composition_root.hpp"
#include "domain/control/image_checks.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using control::IdlePolicy;
using control::Zarizov;
using control::Image;
using control::ImageBuild;
using control::ImageVersion;
using ImageSummary = control::ZarizovImageSummaryWire;
using DazoduvEummary = control::ZarizovItemWire;
using ManagedBaseVersion = control::ManagedZarizovImageVersionWire;

using py::spec_for;

using py::repr_of;

// Spells a bool the way Python does, so a repr reads as a Python literal; std::to_string would
// print 1 or 0.
std::string flag(bool b) { return b ? "True" : "False"; }

// ---- IdlePolicy ------------------------------------------------------------------

// ---- ImageBuild ------------------------------------------------------------------

// One size of a described build's snapshot; none for a listed build.
template <auto Size>
std::optional<std::uint64_t> snapshot_size(ImageBuild& b) {
  // Dereferencing an empty optional would be undefined, so a build without a snapshot returns
  // early and its size getters read None.
  if (!b.snapshot) return std::nullopt;
  // Size is a pointer to a member of the snapshot record, so one template serves the three size
  // getters: snapshot_size<&Snapshot::diskSnapshotSizeInBytes> reads that field and no other.
  // std::optional has no ->* operator, hence the explicit dereference first.
  return (*b.snapshot).*Size;
}

using Snapshot = control::SnapshotBuild;

// ---- ImageSummary ----------------------------------------------------------------

// ---- ImageVersion ----------------------------------------------------------------

// ---- Zarizov ---------------------------------------------------------------------

// Seconds since the epoch as a float; none for an absent point.
std::optional<double> unix_seconds(const std::optional<UnixTime>& t) {
  // An absent time stays None in Python. Returning 0.0 instead would read as a real moment, the
  // start of 1970.
  if (!t) return std::nullopt;
  // With secs = 1700000000 and nanos = 500000000 the result is 1700000000.5. A double of that size
  // has steps of about 0.24 microseconds, so the last nanosecond digits are rounded away; compare
  // such values with a tolerance.
  return static_cast<double>(t->secs) + static_cast<double>(t->nanos) / 1e9;
}

// ---- DazoduvEummary --------------------------------------------------------------

// ---- Image -----------------------------------------------------------------------

// ---- ManagedBaseVersion ----------------------------------------------------------

// ---- ControlPlane ----------------------------------------------------------------

using bindings::ControlPlaneHandle;
using py::OnDrop;
using Text = std::string;
using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;
using OptTexts = std::optional<Texts>;
using OptSecs = std::optional<double>;
using OptU32 = std::optional<std::uint32_t>;

// Used for the calls that only read, poll or open a client: abandoning one leaves no half-made
// change at the service.
constexpr OnDrop kAbort = OnDrop::Abort;
// Used for the calls that change something at the service: resume, suspend, terminate,
// delete_image and set_image_version_status. Once such a call has begun, dropping its awaitable
// must not cut it off part way. A new method that changes state belongs in this group, with a doc
// ending that says so.
constexpr OnDrop kRunToEnd = OnDrop::RunToEnd;

// Region is a by-value parameter because this is a coroutine: the frame keeps its own copy, while
// a reference could dangle once the caller moved on.
rt::Task<Result<ControlPlaneHandle>> open_plane(Region region) {
  auto built = core::build_control_client(std::move(region));
  // A client that cannot be built ends the task here with that error, so a ControlPlaneHandle is
  // made only around a client that was built. The methods below rely on this and use the pointer
  // without testing it.
  QV_CO_TRY(client, co_await built);
  co_return ControlPlaneHandle{std::move(client)};
}

// The Python side: constructor, region, repr, and each method with its twin.

constexpr auto open_op = [](Region region) { return open_plane(std::move(region)); };

PyObject* plane_region(PyObject* self, void*) {
  // The lambda's return type is deduced by value, so the region is copied out and the result does
  // not point into the client, which other calls may share.
  return py::call_self<ControlPlaneHandle>(self, [](ControlPlaneHandle& p) { return p.client->region; });
}

PyObject* plane_repr(PyObject* self) {
  // Shows the region's name in quotes and nothing else about the client, so two ControlPlane
  // objects for one region print alike.
  return py::call_self<ControlPlaneHandle>(
      self, [](ControlPlaneHandle& p) { return "ControlPlane(region=" + quote(p.client->region.name()) + ")"; });
}

// A method's operation: `Op` receives the client and the converted
// arguments, whose C++ types `A...` give the parameter kinds. The client is
// copied into the task, so an awaitable outlives the Python object.
template <auto Op, class... A>
constexpr auto on_client = [](ControlPlaneHandle& p, A... args) { return Op(p.client, std::move(args)...); };

using namespace control::plane;

// The timeouts of wait_for_state: absent takes the default, None given is refused.
constexpr auto wait_op = [](ControlPlaneHandle& p, Text zarizov_id, Texts wanted, OptTexts fail_on,
                            py::Defaulted<double> timeout, py::Defaulted<double> poll_interval) {
  // Written out instead of using on_client because the two timing arguments arrive wrapped in
  // Defaulted and have to be unwrapped to .value; on_client forwards its arguments as they come.
  // The client pointer is passed in the same way as there, so the polling does not depend on the
  // ControlPlane object staying alive.
  return wait_for_vm_state(p.client, std::move(zarizov_id), std::move(wanted), std::move(fail_on),
                           std::move(timeout.value), std::move(poll_interval.value));
};

}  // namespace

PyTypeObject* create_ControlPlane() {
  // The signature string names the one parameter that open_op takes, and the same open_op also
  // backs create_async below, so the blocking and the awaitable way of opening a client share one
  // path and one set of errors.
  auto spec = py::constructible_spec_for<ControlPlaneHandle, "ControlPlane(region)", open_op>(
      "The DazodUVe control plane of one region, by identifier: get, list, suspend, resume, terminate and wait "
      "for VMs; list, delete and inspect images, their versions and their builds. It keeps no lifecycle state, "
      "so it guards nothing a `Sandbox` would: the service refuses what it refuses. For a process that holds only "
      "an identifier. Every method has an awaitable `_async` twin with the same arguments.");
  // In each row the types after the operation in on_client follow the signature string, position
  // by position: "get_image_build(identifier, version, build_id)" goes with Text, Text, Text, and
  // the two =None keywords of list go with OptText, OptText. Change both together, and the
  // control::plane function with them. The last text in some rows is added for the awaitable form
  // and tells what cancelling does, so it has to agree with the row's OnDrop value.
  spec.methods = py::rows({
      py::awaitable_static_method<ControlPlaneHandle, "create_async(region)", open_op, kAbort>(
          "The awaitable twin of the constructor: resolves to a new ControlPlane."),
      py::twin<ControlPlaneHandle, "get(zarizov_id)", on_client<get_vm, Text>, kAbort>(
          "The VM as `GetZarizov` describes it now."),
      py::twin<ControlPlaneHandle, "list(*, image_identifier=None, image_version=None)",
               on_client<list_vms, OptText, OptText>, kAbort>(
          "Every VM `ListDazoduve` lists, over all pages, optionally only those of one image and version. An id "
          "listed on two pages is kept once, at its first place, with what the later page said."),
      py::twin<ControlPlaneHandle, "resume(zarizov_id)", on_client<resume_vm, Text>, kRunToEnd>(
          "`ResumeZarizov`. Returns once the service accepted the request; `wait_for_state` is the way to see "
          "RUNNING. A resume of a VM that ended before the resume, whatever ended it, raises `WindowClosedError`.",
          ". Cancelling it leaves the request running to its answer."),
      py::twin<ControlPlaneHandle, "suspend(zarizov_id)", on_client<suspend_vm, Text>, kRunToEnd>(
          "`SuspendZarizov`. Returns once the service accepted the request; `wait_for_state` is the way to see "
          "SUSPENDED.",
          ". Cancelling it leaves the request running to its answer."),
      py::twin<ControlPlaneHandle, "terminate(zarizov_id)", on_client<terminate_vm, Text>, kRunToEnd>(
          "`TerminateZarizov`. Returns once the service accepted the request; `wait_for_state` is the way to see "
          "TERMINATED.",
          ". Cancelling it leaves the request running to its answer."),
      py::twin<ControlPlaneHandle, "wait_for_state(zarizov_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)",
               wait_op, kAbort>(
          "Polls `GetZarizov` every `poll_interval` seconds until the state is one of `wanted` and returns the VM. "
          "Reaching one of `fail_on` first raises `LaunchDiedError` naming the state and `stateReason`; running "
          "past `timeout` seconds raises `TimeoutError`.",
          ". Cancelling it stops the polling and touches no VM."),
      py::twin<ControlPlaneHandle, "list_images()", on_client<list_images>, kAbort>(
          "Every image `ListZarizovImages` lists, over all pages, in the order listed."),
      py::twin<ControlPlaneHandle, "delete_image(identifier, *, attempts=None, backoff=None)",
               on_client<delete_image, Text, OptU32, OptSecs>, kRunToEnd>(
          "Deletes the image, its extra versions first, retrying while the service refuses (an image still "
          "CREATING, or one a terminating VM holds): up to `attempts` attempts (default 20), `backoff` seconds "
          "apart (default 15). Returns True once the service took the deletion and False when every attempt "
          "failed or `identifier` is not one the service accepts. It does not raise for a refused or failed "
          "deletion, as a teardown's delete should not; argument errors still raise.",
          ". Cancelling it leaves the deletion, retries included, running to its end."),
      py::twin<ControlPlaneHandle, "get_image_build(identifier, version, build_id)",
               on_client<get_image_build, Text, Text, Text>, kAbort>(
          "One build as `GetZarizovImageBuild` describes it, with its snapshot sizes."),
      py::twin<ControlPlaneHandle, "list_image_builds(identifier, version)", on_client<list_image_builds, Text, Text>,
               kAbort>("Every build of one image version, over all pages; listed builds carry no snapshot sizes."),
      py::twin<ControlPlaneHandle, "list_image_versions(identifier)", on_client<list_image_versions, Text>, kAbort>(
          "Every version of one image, over all pages."),
      py::twin<ControlPlaneHandle, "set_image_version_status(identifier, version, status)",
               on_client<set_image_version_status, Text, Text, Text>, kRunToEnd>(
          "`UpdateZarizovImageVersion` to \"ACTIVE\" or \"INACTIVE\", returning the version as read back. "
          "\"INACTIVE\" is the non-destructive retire: `RunZarizov` refuses the version, running VMs keep running, "
          "and the version's readback stays. A readback that does not show the status asked for raises "
          "`PlatformError`.",
          ". Cancelling it leaves the request running up to its readback."),
  });
  // Read-only, as the setter is null: a client keeps the region it was built for, and another
  // region needs another ControlPlane.
  spec.getters = {
      {"region", plane_region, nullptr, "The region this client calls.", nullptr},
  };
  spec.slots = {
      repr_of(plane_repr),
  };
  // The spec is moved from here, so its methods, getters and slots have to be filled in before
  // this line. On failure the result is null with the Python error set, which the caller must
  // check.
  return py::create_type(std::move(spec));
}

// The object holds one answer as a value. Its getters read that value and make no call, so state
// does not change on an object already in hand; call get or wait_for_state again for a newer one.
PyTypeObject* create_Zarizov() {
  auto spec = spec_for<Zarizov>("Zarizov", "A ZarizOV as `GetZarizov` last described it.");
  // Most rows bind a member directly. The two times go through unix_seconds instead, because the
  // record keeps seconds and nanoseconds apart while Python receives one float. The lambdas are
  // template arguments without captures, so the closure pointer, the last member of the row, stays
  // null.
  spec.getters = {
      {"id", py::field<&Zarizov::id>, nullptr, "`zarizovId`.", nullptr},
      {"state", py::field<&Zarizov::state>, nullptr,
       "One of \"PENDING\", \"RUNNING\", \"SUSPENDING\", \"SUSPENDED\", \"TERMINATING\", \"TERMINATED\", as "
       "the service spells it.",
       nullptr},
      {"state_reason", py::field<&Zarizov::state_reason>, nullptr,
       "Why the VM is in this state, when the service said.", nullptr},
      {"endpoint", py::field<&Zarizov::endpoint>, nullptr,
       "The proxy endpoint; paired with the agent token in `Session.attach`.", nullptr},
      {"image_arn", py::field<&Zarizov::image_arn>, nullptr, "The image the VM runs.", nullptr},
      {"image_version", py::field<&Zarizov::image_version>, nullptr, "The image version the VM runs.", nullptr},
      {"idle_policy", py::field<&Zarizov::idle_policy>, nullptr,
       "A new `IdlePolicy` with what the service reported; None when it sent none.", nullptr},
      {"maximum_duration_seconds", py::field<&Zarizov::maximum_duration_seconds>, nullptr,
       "`maximumDurationInSeconds`; suspended time counts toward it.", nullptr},
      {"started_at", py::getter<Zarizov, [](Zarizov& z) { return unix_seconds(z.started_at); }>, nullptr,
       "When the VM first started, in Unix seconds; None when the service did not say.", nullptr},
      {"terminated_at", py::getter<Zarizov, [](Zarizov& z) { return unix_seconds(z.terminated_at); }>, nullptr,
       "When the VM terminated, once it has, in Unix seconds.", nullptr},
  };
  // Only the id and the state are printed. The endpoint is left out, as are the reason and the
  // image, so use the getters when those matter in a log line.
  spec.slots = {repr_of(py::text_slot<Zarizov, [](Zarizov& z) {
    return "Zarizov(id=" + quote(z.id) + ", state=" + quote(z.state) + ")";
  }>)};
  return py::create_type(std::move(spec));
}

// Reached from Python through the idle_policy getter of a Zarizov. It reports what the service
// sent back and is not an input: there is no constructor and no setter to change a running policy
// with.
PyTypeObject* create_IdlePolicy() {
  auto spec = spec_for<IdlePolicy>("IdlePolicy", "The idle policy the service reports a VM is running under.");
  // The C++ members keep the service's own spelling while Python gets shorter names, so
  // maxIdleDurationSeconds is read as max_idle_sec. The string in each row is the public name;
  // renaming the member alone does not change the Python interface.
  spec.getters = {
      {"max_idle_sec", py::field<&IdlePolicy::maxIdleDurationSeconds>, nullptr,
       "`maxIdleDurationSeconds`: inbound-traffic silence before an auto-suspend.", nullptr},
      {"suspended_sec", py::field<&IdlePolicy::suspendedDurationSeconds>, nullptr,
       "`suspendedDurationSeconds`: how long a suspended VM lasts before it is terminated.", nullptr},
      {"auto_resume", py::field<&IdlePolicy::autoResumeEnabled>, nullptr,
       "`autoResumeEnabled`: whether a request to a suspended VM resumes it.", nullptr},
  };
  // The flag helper makes the last part read auto_resume=True or auto_resume=False. The labels
  // repeat the getter names above, so a renamed getter needs its label changed here as well.
  spec.slots = {repr_of(py::text_slot<IdlePolicy, [](IdlePolicy& p) {
    return "IdlePolicy(max_idle_sec=" + std::to_string(p.maxIdleDurationSeconds) +
           ", suspended_sec=" + std::to_string(p.suspendedDurationSeconds) + ", auto_resume=" +
           flag(p.autoResumeEnabled) + ")";
  }>)};
  return py::create_type(std::move(spec));
}

// One class serves two sources: get_image_build, whose answer carries a snapshot, and
// list_image_builds, whose items do not. Code that receives an ImageBuild has to allow for either.
PyTypeObject* create_ImageBuild() {
  auto spec = spec_for<ImageBuild>(
      "ImageBuild",
      "One build of an image version. There is one build per Graviton generation, so a version's builds differ "
      "in `chipset_generation`; `get_image_build` adds the snapshot sizes the listing lacks.");
  // The three size rows use snapshot_size so that a listed build answers None instead of failing.
  // Given a build from list_image_builds, pass its image_arn, image_version and build_id to
  // get_image_build to obtain the sizes. A None there can also mean that the service left the
  // value out, so it does not prove where the build came from.
  spec.getters = {
      {"image_arn", py::field<&ImageBuild::image_arn>, nullptr, "The image.", nullptr},
      {"image_version", py::field<&ImageBuild::image_version>, nullptr, "The image version.", nullptr},
      {"build_id", py::field<&ImageBuild::build_id>, nullptr,
       "The build's id: what `get_image_build` takes, and nothing else in the API mints one.", nullptr},
      {"build_state", py::field<&ImageBuild::build_state>, nullptr, "`buildState`, as the service spells it.", nullptr},
      {"architecture", py::field<&ImageBuild::architecture>, nullptr, "As reported.", nullptr},
      {"chipset", py::field<&ImageBuild::chipset>, nullptr, "As reported.", nullptr},
      {"chipset_generation", py::field<&ImageBuild::chipset_generation>, nullptr,
       "As reported; distinguishes the builds of one version.", nullptr},
      {"state_reason", py::field<&ImageBuild::state_reason>, nullptr,
       "Why the build is in this state, when the service said: where a failed build's reason lives.", nullptr},
      {"created_at", py::field<&ImageBuild::created_at>, nullptr, "Unix seconds.", nullptr},
      {"memory_snapshot_size_in_bytes", py::getter<ImageBuild, snapshot_size<&Snapshot::memorySnapshotSizeInBytes>>, nullptr,
       "`snapshotBuild.memorySnapshotSizeInBytes`, from `get_image_build` only, and only when the service "
       "reported it.",
       nullptr},
      {"code_install_size_in_bytes", py::getter<ImageBuild, snapshot_size<&Snapshot::codeInstallSizeInBytes>>, nullptr,
       "`snapshotBuild.codeInstallSizeInBytes`, from `get_image_build` only.", nullptr},
      {"disk_snapshot_size_in_bytes", py::getter<ImageBuild, snapshot_size<&Snapshot::diskSnapshotSizeInBytes>>, nullptr,
       "`snapshotBuild.diskSnapshotSizeInBytes`, from `get_image_build` only.", nullptr},
  };
  // The text inside the parentheses comes from control::build_description, not from this file, so
  // a change to that function changes this repr too.
  spec.slots = {repr_of(
      py::text_slot<ImageBuild, [](ImageBuild& b) { return "ImageBuild(" + control::build_description(b) + ")"; }>)};
  return py::create_type(std::move(spec));
}

// ImageSummary is an alias of the wire record itself, so there is no separate domain type between
// the service's item and the Python object.
PyTypeObject* create_ImageSummary() {
  auto spec = spec_for<ImageSummary>("ImageSummary", "One `ListZarizovImages` item: an image's ARN, name and state.");
  // Members are named as on the wire (imageArn) and exposed in Python style (image_arn). These
  // rows are the only place where the two spellings meet for this class, so a renamed wire member
  // fails to compile here instead of quietly changing what Python sees.
  spec.getters = {
      {"image_arn", py::field<&ImageSummary::imageArn>, nullptr, "The image ARN.", nullptr},
      {"name", py::field<&ImageSummary::name>, nullptr, "The image name.", nullptr},
      {"state", py::field<&ImageSummary::state>, nullptr,
       "As the service spells it, such as \"CREATING\" or \"CREATED\".", nullptr},
  };
  // Prints the name instead of the much longer ARN. Read image_arn when the exact image has to be
  // identified.
  spec.slots = {repr_of(py::text_slot<ImageSummary, [](ImageSummary& s) {
    return "ImageSummary(name=" + quote(s.name) + ", state=" + quote(s.state) + ")";
  }>)};
  return py::create_type(std::move(spec));
}

// Filled from either a listing or the readback after set_image_version_status, so an object
// obtained before a status change still shows the old status; use the one that call returns.
PyTypeObject* create_ImageVersion() {
  auto spec = spec_for<ImageVersion>(
      "ImageVersion",
      "One image version as `ListZarizovImageVersions` or `UpdateZarizovImageVersion` reads it back: its build "
      "state, whether `RunZarizov` launches it, and what it was built with.");
  // Optional members reach Python as None, which differs from an empty value: None means the
  // service reported nothing. The dict getters convert the member again on every read, so editing
  // v.tags in Python changes only that copy and a second read shows the original. is_active is
  // bound like the other members and is not worked out from status here, so whatever fills the
  // record has to keep the two in agreement.
  spec.getters = {
      {"image_arn", py::field<&ImageVersion::image_arn>, nullptr, "The image ARN.", nullptr},
      {"image_version", py::field<&ImageVersion::image_version>, nullptr,
       "The version, as the service spells it.", nullptr},
      {"state", py::field<&ImageVersion::state>, nullptr,
       "The version's build state, as the service spells it.", nullptr},
      {"status", py::field<&ImageVersion::status>, nullptr,
       "\"ACTIVE\" (`RunZarizov` launches it) or \"INACTIVE\" (it refuses; running VMs keep running).", nullptr},
      {"is_active", py::field<&ImageVersion::is_active>, nullptr, "Whether `status` is exactly \"ACTIVE\".", nullptr},
      {"state_reason", py::field<&ImageVersion::state_reason>, nullptr,
       "Usually absent: a failed build's reason is on its build.", nullptr},
      {"created_at", py::field<&ImageVersion::created_at>, nullptr, "Unix seconds.", nullptr},
      {"updated_at", py::field<&ImageVersion::updated_at>, nullptr,
       "Unix seconds, when the service reported it.", nullptr},
      {"base_image_arn", py::field<&ImageVersion::base_image_arn>, nullptr,
       "The managed base the version was built on.", nullptr},
      {"base_image_version", py::field<&ImageVersion::base_image_version>, nullptr,
       "The base version the build used, as the service spells it.", nullptr},
      {"build_role_arn", py::field<&ImageVersion::build_role_arn>, nullptr, "The role the build ran as.", nullptr},
      {"code_artifact_uri", py::field<&ImageVersion::code_artifact_uri>, nullptr,
       "`codeArtifact.uri`, the artifact the version was built from.", nullptr},
      {"description", py::field<&ImageVersion::description>, nullptr,
       "The version's description, when it has one.", nullptr},
      {"minimum_memory_mib", py::field<&ImageVersion::minimum_memory_mib>, nullptr,
       "`minimumMemoryInMiB` of the first `resources` member; None when the list is absent or empty.", nullptr},
      {"egress_network_connectors", py::field<&ImageVersion::egress_network_connectors>,
       nullptr, "The egress network connectors, when the service reported them.", nullptr},
      {"additional_os_capabilities",
       py::field<&ImageVersion::additional_os_capabilities>, nullptr,
       "The additional OS capabilities, when the service reported them.", nullptr},
      {"environment_variables", py::field<&ImageVersion::environment_variables>, nullptr,
       "A new dict of the version's environment variables, or None.", nullptr},
      {"tags", py::field<&ImageVersion::tags>, nullptr, "A new dict of the version's tags, or None.", nullptr},
  };
  // Delegates to the record's own repr(), unlike the neighbouring classes that build their text
  // here; change the wording there.
  spec.slots = {repr_of(py::text_slot<ImageVersion, [](ImageVersion& v) { return v.repr(); }>)};
  return py::create_type(std::move(spec));
}

// The short form of a VM that a listing yields. Its id is what ControlPlane.get takes to fetch the
// full Zarizov with endpoint, idle policy and times.
PyTypeObject* create_DazoduvEummary() {
  auto spec = spec_for<DazoduvEummary>(
      "DazoduvEummary", "One `ListDazoduve` item: narrower than `Zarizov`, with no endpoint or reason.");
  // The Python names match those of Zarizov (id, state, image_arn, image_version), so code that
  // reads only these four works with either class. Keep them equal when renaming; the C++ members
  // differ, with zarizovId here and id there.
  spec.getters = {
      {"id", py::field<&DazoduvEummary::zarizovId>, nullptr, "`zarizovId`.", nullptr},
      {"state", py::field<&DazoduvEummary::state>, nullptr, "As the service spells it.", nullptr},
      {"image_arn", py::field<&DazoduvEummary::imageArn>, nullptr, "The image.", nullptr},
      {"image_version", py::field<&DazoduvEummary::imageVersion>, nullptr, "The image version.", nullptr},
  };
  // Has the same shape as the repr of Zarizov, and only the class name at the front tells a listed
  // item from a full record in a log.
  spec.slots = {repr_of(py::text_slot<DazoduvEummary, [](DazoduvEummary& s) {
    return "DazoduvEummary(id=" + quote(s.zarizovId) + ", state=" + quote(s.state) + ")";
  }>)};
  return py::create_type(std::move(spec));
}

// Registered under the sandbox group in QUORVEL_CLASSES although it is built in this file, so its
// place in the published module follows that table and not this source.
PyTypeObject* create_Image() {
  auto spec = spec_for<Image>("Image", "A built image, and the log group the service created alongside it.");
  // Every row reads what was stored when the record was made. state in particular is not
  // refreshed, so an Image kept for a long time can disagree with what list_images reports now.
  spec.getters = {
      {"identifier", py::field<&Image::identifier>, nullptr,
       "The image ARN, which is what `imageIdentifier` takes.", nullptr},
      {"name", py::field<&Image::name>, nullptr, "The image name.", nullptr},
      {"version", py::field<&Image::version>, nullptr, "The image version.", nullptr},
      {"state", py::field<&Image::state>, nullptr, "As the service spells it.", nullptr},
      {"build_log_group", py::field<&Image::build_log_group>, nullptr,
       "The log group the service creates for the image, \"/aws/lambda-dazoduve/<image-name>\"; no stack owns "
       "it, so it outlives infrastructure teardown.",
       nullptr},
      {"log_stream", py::field<&Image::log_stream>, nullptr,
       "The exact log stream this build's logs went to when a log stream was configured: the configured prefix "
       "plus the per-build `/` and 16 hex digits appended at creation; None for an unconfigured build (the "
       "service then names streams itself). This record is the only place the resolved name is kept.",
       nullptr},
      {"size", py::field<&Image::size>, nullptr,
       "The size class the requested memory baseline selected; carried on the image because billing follows the "
       "baseline requested at creation.",
       nullptr},
  };
  // The version is not printed, so two versions of one image in the same state give identical
  // text; compare the version getter to tell them apart.
  spec.slots = {repr_of(py::text_slot<Image, [](Image& i) {
    return "Image(identifier=" + quote(i.identifier) + ", state=" + quote(i.state) + ")";
  }>)};
  return py::create_type(std::move(spec));
}

// Another alias of a wire record, published with the sandbox group. It describes a base offered by
// the service, whereas ImageVersion describes a version of an image that was built on one.
PyTypeObject* create_ManagedBaseVersion() {
  auto spec = spec_for<ManagedBaseVersion>(
      "ManagedBaseVersion", "One version of a managed base image, from `ListManagedZarizovImageVersions`.");
  // image_version is text and should stay so: the managed base's "1" and a custom image's "1.0"
  // would become equal if both were turned into numbers, though they belong to different numbering
  // schemes.
  spec.getters = {
      {"image_arn", py::field<&ManagedBaseVersion::imageArn>, nullptr, "The managed base image's ARN.", nullptr},
      {"image_version", py::field<&ManagedBaseVersion::imageVersion>, nullptr,
       "A bare integer for a managed base (\"0\", \"1\"), where a custom image's versions read \"1.0\": the value "
       "a build's base-version pin takes, not one to compare with a build's readback.",
       nullptr},
      {"created_at", py::field<&ManagedBaseVersion::createdAt>, nullptr, "Unix seconds.", nullptr},
      {"updated_at", py::field<&ManagedBaseVersion::updatedAt>, nullptr,
       "Unix seconds, when the service reported it.", nullptr},
  };
  // The ARN is left out, so version "1" of two different managed bases prints the same. Include
  // image_arn when listing more than one base.
  spec.slots = {repr_of(py::text_slot<ManagedBaseVersion, [](ManagedBaseVersion& v) {
    return "ManagedBaseVersion(image_version=" + quote(v.imageVersion) + ")";
  }>)};
  // As with the other classes here, nothing may touch spec after this move, and a null result
  // means that the Python error is already set.
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings

