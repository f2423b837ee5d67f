// The names group: NameRecord and NameRegistry. Registry operations touch
// files and may wait for the store's writer lock, so they run with the
// interpreter lock released.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/names/import.hpp"
#include "app/names/registry.hpp"
#include "app/sandbox/state.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/state_dir_name_store.hpp"
#include "core/system.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/utf8.hpp"
#include "domain/names/record_checks.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using names::NameRecord;
using py::call_self;

// Runs a file operation of the store without the interpreter lock.
template <class F>
auto unlocked(F f) {
  // The guard takes the interpreter lock back when it leaves scope, after f has run and its result
  // is built. So f must not touch Python objects, and neither may the making of its result;
  // conversion to Python belongs to the caller.
  py::ReleaseGil released;
  return f();
}

// ---- NameRecord ----------------------------------------------------------------------------

constexpr auto record_new_op = [](std::string name, std::string zarizov_id, std::string endpoint,
                                   std::string agent_token, Region region) -> Result<NameRecord> {
  // The time is whole seconds from the system clock at construction; callers cannot choose it. The
  // three optional fields start empty, so a record built this way has no tunnel identity and
  // to_dict gives it six keys: agentToken, at, endpoint, zarizovId, name and region.
  NameRecord record{
      .name = std::move(name),
      .zarizov_id = std::move(zarizov_id),
      .endpoint = std::move(endpoint),
      .agent_token = std::move(agent_token),
      .region = std::string(region.name()),
      .at = core::system_clock().unix_now().secs,
      .identity_host_seed = std::nullopt,
      .identity_vm_public_key = std::nullopt,
      .egress_posture = std::nullopt,
  };
  // The same check that from_dict applies, so neither way in hands Python a record that fails it.
  QV_CHECK(names::validate_record(record));
  return record;
};

// The record a sandbox's VM would be registered with, read under its lock,
// stamped with the sandbox's clock.
Result<NameRecord> sandbox_record(const std::string& name, SandboxHandle& sandbox) {
  // The guard lives until the return, so the id, endpoint, token and region are read as one
  // consistent state. It is released before register_op goes on to the store, so this lock is not
  // held while waiting for the writer lock.
  rt::Mutex::Guard guard = py::mutex_lock_blocking(sandbox.shared->lock());
  const sandbox::SandboxState& state = sandbox.shared->state();
  return names::record_for_sandbox(name, state, state.control->clock->unix_now().secs);
}

// Two messages for two stages: the first when the dict does not become JSON text, as with a bytes
// value, the second when the text is JSON but lacks a record's shape, as with an empty dict. A
// record that parses but fails validation keeps the validator's own error.
constexpr std::string_view kNotSerializable = "a name record dict must be JSON-serializable";
constexpr std::string_view kNotARecord =
    "not a name record: it needs string name, zarizovId, endpoint, agentToken, and region, and a numeric at";

// A dict through json.dumps, then read as a record file is.
Result<NameRecord> record_from_dict(PyObject* dict) {
  // Subclasses of dict pass too. Anything else throws here, so the code below can count on a dict.
  if (!PyDict_Check(dict)) py::throw_not_instance(dict, "dict");
  py::Ref json = py::import("json");
  py::Ref dumped = py::Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", dict));
  if (!dumped || !PyUnicode_Check(dumped.get())) {
    // The Python exception from json.dumps is discarded before the error is returned; otherwise it
    // would stay pending beside the new one.
    py::drop_failure();
    return Error::invalid_arg(std::string(kNotSerializable));
  }
  Py_ssize_t size = 0;
  // The bytes belong to the str object, which caches them, so dumped must stay alive for as long
  // as text is used.
  const char* bytes = PyUnicode_AsUTF8AndSize(dumped.get(), &size);
  if (bytes == nullptr) {
    py::drop_failure();
    return Error::invalid_arg(std::string(kNotSerializable));
  }
  const std::string_view text(bytes, static_cast<std::size_t>(size));
  // By default json.dumps writes NaN and Infinity as bare words, which are not standard JSON, so
  // its success does not prove the text readable. Walking one whole value and requiring the end
  // after it separates bad syntax from a wrong shape, which the parse below reports.
  json::Reader syntax(text);
  if (!syntax.skip_value() || !syntax.end()) return Error::invalid_arg(std::string(kNotSerializable));
  auto record = names::parse_record_file(text);
  if (!record.ok()) return Error::invalid_arg(std::string(kNotARecord));
  // Parsing settles the shape only; the field values still have to pass the check the constructor
  // uses.
  QV_CHECK(names::validate_record(record.value()));
  return std::move(record).value();
}

// The file's keys, in this order: agentToken, at, egressPosture, endpoint,
// identityHostSeed, identityVmPublicKey, zarizovId, name, region; absent
// optional fields left out.
constexpr auto record_to_dict_op = [](NameRecord& r) {
  namespace k = names::record_keys;
  // Python dicts keep insertion order, so the order of these calls is the order a later json.dumps
  // writes. Moving a call changes the serialized text. An absent optional gets no key at all, not
  // a None value.
  py::DictBuilder dict;
  dict.set(k::kAgentToken, r.agent_token).set(k::kAt, r.at);
  if (r.egress_posture) dict.set(k::kEgressPosture, *r.egress_posture);
  dict.set(k::kEndpoint, r.endpoint);
  if (r.identity_host_seed) dict.set(k::kIdentityHostSeed, *r.identity_host_seed);
  if (r.identity_vm_public_key) dict.set(k::kIdentityVmPublicKey, *r.identity_vm_public_key);
  dict.set(k::kZarizovId, r.zarizov_id).set(k::kName, r.name).set(k::kRegion, r.region);
  return dict.take();
};

// Worked out from the two stored halves on each read and not cached, so an error about them is
// raised by the attribute access itself.
PyObject* record_tunnel_identity(PyObject* self, void*) {
  return call_self<NameRecord>(self, [](NameRecord& r) {
    return tunnel_identity_from_record(r.name, r.identity_host_seed, r.identity_vm_public_key);
  });
}

PyObject* record_repr(PyObject* self) {
  // The token is replaced by fixed text because a repr easily ends up in logs and tracebacks. Keep
  // it that way when adding fields, and leave the identity host seed out as well.
  return call_self<NameRecord>(self, [](NameRecord& r) {
    return "NameRecord(name=" + quote(r.name) + ", zarizov_id=" + quote(r.zarizov_id) + ", region=" +
           quote(r.region) + ", agent_token=<redacted>)";
  });
}

PyObject* record_richcompare(PyObject* a, PyObject* b, int op) {
  return py::entry([&]() -> py::Ref {
    // For an ordering operator or a foreign type, NotImplemented hands the decision back to
    // Python: == with a string ends as False, while < raises TypeError. Only b needs the type
    // check, since Python calls this slot with its own type as a.
    if ((op != Py_EQ && op != Py_NE) || !py::is_instance<NameRecord>(b)) return py::Ref::borrow(Py_NotImplemented);
    const bool equal = py::value_of<NameRecord>(a) == py::value_of<NameRecord>(b);
    return py::to_python(op == Py_EQ ? equal : !equal);
  });
}

// ---- NameRegistry --------------------------------------------------------------------------

constexpr auto registry_new_op = [](std::optional<std::filesystem::path> state_dir) {
  // Stays empty when no state_dir was given, which leaves the choice of the default directory to
  // name_store.
  std::optional<std::string> dir;
  if (state_dir) dir = state_dir->string();
  return NameRegistryHandle{unlocked([&] { return core::name_store(std::move(dir)); })};
};

PyObject* registry_directory(PyObject* self, void*) {
  return call_self<NameRegistryHandle>(self,
                                       [](NameRegistryHandle& r) { return std::filesystem::path(r.store->directory()); });
}

PyObject* registry_repr(PyObject* self) {
  return call_self<NameRegistryHandle>(self, [](NameRegistryHandle& r) {
    // A directory name may hold bytes that are not valid UTF-8, so it is made into text lossily
    // rather than failing. The size of -1 converts to the largest size_t, so nothing is cut off.
    return "NameRegistry(" + quote(json::lossy_text_prefix(r.store->directory(), static_cast<std::size_t>(-1))) +
           ")";
  });
}

constexpr auto registry_list_op = [](NameRegistryHandle& r) { return unlocked([&] { return r.store->list(); }); };

constexpr auto register_op = [](NameRegistryHandle& r, std::string name, SandboxHandle sandbox) -> Result<NameRecord> {
  // If the record cannot be built, the error returns here and the store is not touched. The
  // sandbox is read outside unlocked; only the write below runs without the interpreter lock.
  QV_TRY(record, sandbox_record(name, sandbox));
  QV_CHECK(unlocked([&] { return r.store->create(record); }));
  return record;
};

// Not wrapped in unlocked, unlike the other store operations: it also talks to the VM, so it is
// handed to the twin row to be run as a waiting operation.
constexpr auto import_op = [](NameRegistryHandle& r, NameRecord record, session::HeldSession session) {
  return names::import_with_session(r.store, std::move(record), std::move(session));
};

constexpr const char* kImportDoc =
    "Takes `record.name` for a VM registered elsewhere, once the VM has answered: refused (PreconditionError) when "
    "the name holds another VM's record or one that cannot be read, and (InvalidArgError) when `session` is not "
    "attached with the record's own endpoint and agent token; then one authenticated request asks the daemon "
    "about /dev/null, and only an answer lets the record be written, after the name is checked again under the "
    "registry's writer lock. True when it refreshed a record of the same VM, False when the name was free.";

}  // namespace

PyTypeObject* create_NameRecord() {
  // The signature string and the parameters of record_new_op describe the same five arguments in
  // the same order; change them together.
  auto spec = py::constructible_spec_for<NameRecord, "NameRecord(name, zarizov_id, endpoint, agent_token, region)",
                                         record_new_op>(
      "Everything another process needs to adopt one named VM, as the registry stores it. It holds the agent "
      "token: store it only where that secret may go.");
  // for_sandbox and register both go through sandbox_record, so the preview and the stored record
  // are built alike, but each call stamps its own time.
  spec.methods = py::rows({
      py::static_method<NameRecord, "for_sandbox(name, sandbox)",
                        [](std::string name, SandboxHandle sandbox) { return sandbox_record(name, sandbox); }>(
          "The record `NameRegistry.register` would write for the sandbox's VM: its id and endpoint, its session's "
          "agent token, its region, the time now and its tunnel identity when it has one. Nothing is written."),
      py::static_method<NameRecord, "from_dict(record)", [](py::Ref record) { return record_from_dict(record.get()); }>(
          "A record from a dict such as `to_dict` returns or a record file holds; other keys are ignored."),
      py::method<NameRecord, "to_dict()", record_to_dict_op>(
          "The record as a dict with the record file's keys, agent token included: agentToken, at, egressPosture, "
          "endpoint, identityHostSeed, identityVmPublicKey, zarizovId, name, region (absent optional fields left "
          "out)."),
  });
  // No entry has a setter, so assigning to an attribute raises AttributeError. The raw identity
  // halves have no getter: Python reaches them through to_dict, or decoded through
  // tunnel_identity.
  spec.getters = {
      {"name", py::field<&NameRecord::name>, nullptr, "The VM name.", nullptr},
      {"zarizov_id", py::field<&NameRecord::zarizov_id>, nullptr, "The VM's identifier.", nullptr},
      {"endpoint", py::field<&NameRecord::endpoint>, nullptr,
       "The endpoint the VM's daemon is reached through.", nullptr},
      {"agent_token", py::field<&NameRecord::agent_token>, nullptr,
       "The daemon's bearer credential. Never publish or log it.", nullptr},
      {"region", py::field<&NameRecord::region>, nullptr,
       "The region the VM runs in, as the record spells it.", nullptr},
      {"at", py::field<&NameRecord::at>, nullptr, "Seconds since the epoch when the name was registered.", nullptr},
      {"egress_posture", py::field<&NameRecord::egress_posture>, nullptr,
       "The launch's egress posture, or None when the registering process did not know it.", nullptr},
      {"tunnel_identity", record_tunnel_identity, nullptr,
       "The TunnelIdentity the record carries, or None when it carries neither half; InvalidArgError when it "
       "carries one half only or a half that does not decode.",
       nullptr},
  };
  // Records compare by value, and hashing is refused explicitly: using one as a dict key or set
  // member raises TypeError.
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_NameRegistry() {
  auto spec = py::constructible_spec_for<NameRegistryHandle, "NameRegistry(state_dir=None)", registry_new_op>(
      "The named VMs of one names directory, one JSON file per name: `state_dir`'s \"names\", or by default that "
      "of QUORVEL_STATE_DIR or ~/.quorvel/runs, shared with the command-line tool. Writers in every process take "
      "the directory's lock, and a record is replaced whole or not at all.");
  using py::OnDrop;
  // Arguments arrive as C++ values before a lambda runs, which is what lets each file operation go
  // through unlocked. A new row that touches files should do the same, or other Python threads
  // stall while it waits for the writer lock.
  spec.methods = py::rows({
      py::method<NameRegistryHandle, "get(name)",
                 [](NameRegistryHandle& r, std::string name) { return unlocked([&] { return r.store->read(name); }); }>(
          "The record of `name`, or None when there is none. A record file that cannot be read raises "
          "PreconditionError rather than reading as a free name."),
      py::method<NameRegistryHandle, "put(record)",
                 [](NameRegistryHandle& r, NameRecord record) {
                   // The same store call as register, but the record goes in as given, with its
                   // own name and its original time.
                   return unlocked([&] { return r.store->create(record); });
                 }>("Stores the record under its name, replacing any earlier record of that name."),
      py::method<NameRegistryHandle, "register(name, sandbox)", register_op>(
          "Stores the record of the sandbox's VM (see `NameRecord.for_sandbox`) under `name` and returns it."),
      py::method<NameRegistryHandle, "delete(name)",
                 [](NameRegistryHandle& r, std::string name) {
                   return unlocked([&] { return r.store->remove(name); });
                 }>("Removes the record of `name`: whether there was one."),
      py::method<NameRegistryHandle, "list()", registry_list_op>("Every readable record, sorted by name."),
      py::method<NameRegistryHandle, "release_by_vm(zarizov_id)",
                 [](NameRegistryHandle& r, std::string zarizov_id) {
                   // Matches on the VM's identifier, not on a name, so one call can remove several
                   // records.
                   return unlocked([&] { return r.store->release_by_vm(zarizov_id); });
                 }>(
          "Removes every name of the VM and returns them sorted: the step after a terminate, so no name outlives "
          "its VM."),
      py::twin<NameRegistryHandle, "import_record(record, session)", import_op, OnDrop::RunToEnd>(
          kImportDoc, ". Cancelling it lets the import run to its end."),
  });
  spec.getters = {
      {"directory", registry_directory, nullptr,
       "The names directory; empty when no state directory could be determined.", nullptr},
  };
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(registry_repr)},
  };
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
