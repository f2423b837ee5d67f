// The daemon provisioning functions and the ProvisionedRozovu class.
#include <filesystem>
#include <optional>
#include <string>

#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/provision.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {

// What provision_rozovu answers: the daemon's bytes.
struct DaemonBytes {
  // Raw bytes held in a std::string. The wrapper type exists so that the conversion below yields
  // Python bytes; a bare string result would be treated as text, which an executable is not.
  std::string data;
};

}  // namespace quorvel::bindings

namespace quorvel::py {

// The daemon's bytes as Python bytes.
template <>
struct PythonForm<bindings::DaemonBytes> {
  static Ref convert(bindings::DaemonBytes value) {
    // The explicit size matters because a binary contains zero bytes, at which a length taken from
    // the C string would stop. Python makes its own copy, so value can be destroyed on return.
    return Ref::check(PyBytes_FromStringAndSize(value.data.data(), static_cast<Py_ssize_t>(value.data.size())));
  }
};

}  // namespace quorvel::py

namespace quorvel::bindings {
namespace {

using rozovu::ProvisionedRozovu;

// Gathers the Python arguments into one request for both provisioning functions. An omitted
// argument stays unset here, so the fallbacks are decided in core and not in the binding.
rozovu::ProvisionRequest request_of(std::optional<std::string> version, std::optional<std::filesystem::path> state_dir,
                                    std::optional<std::filesystem::path> binary) {
  rozovu::ProvisionRequest request;
  // Assigned even when empty, since the request can hold an absent version as it is.
  request.version = std::move(version);
  // The two paths are assigned only when given, so otherwise the request keeps the value it was
  // built with.
  if (state_dir) request.state_dir = state_dir->string();
  if (binary) request.binary = binary->string();
  return request;
}

// Runs the same provisioning as the report variant and keeps the bytes alone; the path, source and
// verification are dropped.
rt::Task<Result<DaemonBytes>> provision_bytes(rozovu::ProvisionRequest request) {
  auto provisioning = core::provision_from_args(std::move(request));
  // A failed provisioning leaves the coroutine here with its error, so result holds a complete
  // answer on the next line.
  QV_CO_TRY(result, co_await provisioning);
  // Moved, not copied, because the string holds a whole executable.
  co_return DaemonBytes{std::move(result.data)};
}

// The parameters follow the order of the Python signature. state_dir and binary have the same
// type, so exchanging them would compile and send each path to the wrong field.
constexpr auto kBytes = [](std::optional<std::string> version, std::optional<std::filesystem::path> state_dir,
                           std::optional<std::filesystem::path> binary) {
  return provision_bytes(request_of(std::move(version), std::move(state_dir), std::move(binary)));
};

// Returns the task from core directly, so the whole ProvisionedRozovu reaches Python. It takes the
// same parameters as kBytes, and the two have to change together.
constexpr auto kReport = [](std::optional<std::string> version, std::optional<std::filesystem::path> state_dir,
                            std::optional<std::filesystem::path> binary) {
  return core::provision_from_args(request_of(std::move(version), std::move(state_dir), std::move(binary)));
};

// Each read of data copies the whole binary into a new bytes object, so code that needs it more
// than once should keep the first result.
py::Ref data_of(ProvisionedRozovu& p) {
  return py::Ref::check(PyBytes_FromStringAndSize(p.data.data(), static_cast<Py_ssize_t>(p.data.size())));
}

// Tested before it is dereferenced, because a binary that the caller did not supply has no such
// value; Python then sees None.
std::optional<std::string> supplied_by_of(ProvisionedRozovu& p) {
  if (!p.supplied_by) return std::nullopt;
  return std::string(rozovu::supplied_by_name(*p.supplied_by));
}

// Used by both the getter and the repr, so they agree on the spelling and on when there is no
// verification.
std::optional<std::string> verification_of(ProvisionedRozovu& p) {
  if (!p.verification) return std::nullopt;
  return std::string(rozovu::verification_name(*p.verification));
}

// Prints the size in place of the data, which would flood a log. A missing verification appears as
// a bare None, while a present one is quoted, so the two cannot be confused. supplied_by and
// sha256 are left out.
std::string repr_of(ProvisionedRozovu& p) {
  auto v = verification_of(p);
  return "ProvisionedRozovu(source=" + quote(rozovu::source_name(p.source)) + ", version=" + quote(p.version) +
         ", verification=" + (v ? quote(*v) : std::string("None")) + ", path=" + quote(p.path) +
         ", size=" + std::to_string(p.data.size()) + ")";
}

}  // namespace

PyTypeObject* create_ProvisionedRozovu() {
  auto spec = py::spec_for<ProvisionedRozovu>(
      "ProvisionedRozovu", "A provisioned `rozovu` binary and how it got here: `provision_rozovu_report()`'s answer.");
  // Fields that Python can take as they are go through py::field. The enums are turned into names
  // first, and data needs its own getter to come out as bytes.
  spec.getters = {
      {"data", py::getter<ProvisionedRozovu, data_of>, nullptr, "The binary itself, an aarch64 ELF.", nullptr},
      {"path", py::field<&ProvisionedRozovu::path>, nullptr,
       "Where the binary is on disk: the cache entry, or the caller's own path.", nullptr},
      {"source", py::getter<ProvisionedRozovu, [](ProvisionedRozovu& p) { return std::string(rozovu::source_name(p.source)); }>,
       nullptr, "\"caller-supplied\", \"cache\" or \"fetched\".", nullptr},
      {"supplied_by", py::getter<ProvisionedRozovu, supplied_by_of>, nullptr,
       "\"argument\" or \"env\" for a caller-supplied binary, else None.", nullptr},
      {"verification", py::getter<ProvisionedRozovu, verification_of>, nullptr,
       "\"attestation\" or \"checksum\" for a cache or fetched binary, None for a caller-supplied one.", nullptr},
      {"version", py::field<&ProvisionedRozovu::version>, nullptr,
       "The release version, without a leading \"v\".", nullptr},
      {"sha256", py::field<&ProvisionedRozovu::sha256>, nullptr, "Lowercase hex SHA-256 of `data`.", nullptr},
  };
  spec.slots = {py::repr_of(py::text_slot<ProvisionedRozovu, repr_of>)};
  return py::create_type(std::move(spec));
}

// Both functions use RunToEnd, so a cancelled awaiter does not cut off the fetching and caching.
// The signature strings must list the arguments in the order in which kBytes and kReport take
// them.
std::vector<PyMethodDef> provision_functions() {
  return py::rows({
      py::function_twin<"provision_rozovu(version=None, state_dir=None, binary=None)", kBytes, py::OnDrop::RunToEnd>(
          "The guest daemon binary for a release version (default: this library's own) as bytes: the file "
          "`binary` or $QUORVEL_ROZOVU names, else the verified cache entry under the state directory, else the "
          "release asset, fetched, proven by its attestation, and cached.",
          "; cancelling it lets the provisioning finish."),
      py::function_twin<"provision_rozovu_report(version=None, state_dir=None, binary=None)", kReport,
                        py::OnDrop::RunToEnd>(
          "What `provision_rozovu` does, answered as a `ProvisionedRozovu`: the bytes, where they are, and how "
          "they were proven.",
          "; cancelling it lets the provisioning finish."),
  });
}

}  // namespace quorvel::bindings
