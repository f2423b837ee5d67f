// The process group: ByteStream, ExecProcess and OutputGap, the hidden
// ByteStreamNext; ProcGroup of the session group; and the Session rows spawn
// and procs.
#include <utility>

#include "app/session/constants.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_stream.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/exec.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using session::ExecRef;
using session::HeldSession;

template <class T>
py::ClassSpec spec_for(const char* name, const char* doc) {
  return py::ClassSpec{name, doc, sizeof(py::Instance<T>), py::dealloc_instance<T>, {}, {}, {}};
}

PyType_Slot repr_of(PyObject* (*f)(PyObject*)) { return {Py_tp_repr, reinterpret_cast<void*>(f)}; }

PyObject* return_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// ---- ByteStream and ByteStreamNext ---------------------------------------------

py::Ref chunk_bytes(session::ChunkItem item) {
  if (!item.ok()) py::raise(item.error());
  const std::string& data = item.value();
  return py::Ref::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

constexpr char kByteStreamRecv[] = "ByteStreamNext.recv";
using ByteStreamSlots = StreamSlots<ByteStreamHandle, ByteStreamNext, session::ChunkItem, &chunk_bytes, kByteStreamRecv>;

PyTypeObject* create_byte_stream() {
  auto spec = spec_for<ByteStreamHandle>(
      "ByteStream",
      "One side (stdout or stderr) of a spawned process, as bytes. Iterate it with `for` or `async for`; read both "
      "sides of a command that writes much to both (from two threads when iterating synchronously).");
  spec.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(return_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(&ByteStreamSlots::next)},
      {Py_am_aiter, reinterpret_cast<void*>(return_self)},
      {Py_am_anext, reinterpret_cast<void*>(&ByteStreamSlots::anext)},
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_byte_stream_next() {
  auto spec = spec_for<ByteStreamNext>("ByteStreamNext", "One pending receive of a ByteStream.");
  spec.methods = {{"recv", &ByteStreamSlots::recv, METH_NOARGS, "recv()\n--\n\nAn awaitable of the stream's next chunk."}};
  return py::create_type(std::move(spec));
}

// ---- OutputGap ---------------------------------------------------------------------

using exec::OutputGap;

PyTypeObject* create_output_gap() {
  auto spec = spec_for<OutputGap>("OutputGap", "A range of a spawned process's output the daemon evicted unread.");
  spec.getters = {
      {"stream", py::getter<OutputGap, [](OutputGap& g) -> std::optional<std::string> {
         if (!g.stream) return std::nullopt;
         return std::string(exec::stream_name(*g.stream));
       }>,
       nullptr, "The side whose output followed the gap: \"stdout\", \"stderr\", or None when the stream ended on it.",
       nullptr},
      {"start", py::getter<OutputGap, [](OutputGap& g) { return g.start; }>, nullptr, "The first lost offset (inclusive).",
       nullptr},
      {"end", py::getter<OutputGap, [](OutputGap& g) { return g.end; }>, nullptr,
       "The end of the lost range (exclusive): the offset a resume passes.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<OutputGap>)};
  return py::create_type(std::move(spec));
}

// ---- ExecProcess -------------------------------------------------------------------

// The ByteStream object of one side, made on the first read and kept.
py::Ref side_object(py::Ref& slot, const ReceiverPtr<session::ChunkItem>& state) {
  if (!slot) slot = py::wrap(ByteStreamHandle{state});
  return slot;
}

PyObject* process_stdout(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self,
                                          [](ExecProcessHandle& p) { return side_object(p.stdout_object, p.stdout_state); });
}

PyObject* process_stderr(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self,
                                          [](ExecProcessHandle& p) { return side_object(p.stderr_object, p.stderr_state); });
}

PyObject* process_gaps(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self, [](ExecProcessHandle& p) { return p.gaps->snapshot(); });
}

PyObject* process_exec_id(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self, [](ExecProcessHandle& p) { return p.ref.exec_id; });
}

PyObject* process_repr(PyObject* self) {
  return py::call_self<ExecProcessHandle>(
      self, [](ExecProcessHandle& p) { return "ExecProcess(exec_id=" + quote(p.ref.exec_id) + ")"; });
}

rt::Task<Result<exec::ExecResult>> process_wait(ExecRef ref, std::optional<double> seconds) {
  auto timeout = seconds_to_duration(seconds.value_or(session::kDefaultExecWaitSeconds));
  if (!timeout.ok()) co_return std::move(timeout).error();
  auto waiting = session::exec_wait(std::move(ref), timeout.value());
  auto waited = co_await waiting;
  if (!waited.ok()) co_return std::move(waited).error();
  co_return exec::result_notes(waited.value());
}

const py::Signature kProcessWait{"ExecProcess", "wait", {"timeout"}};
const py::Signature kProcessWaitAsync{"ExecProcess", "wait_async", {"timeout"}};
auto process_wait_lambda = [](ExecProcessHandle& p, std::optional<double> timeout) {
  return process_wait(p.ref, timeout);
};
PyObject* process_wait_blocking(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<ExecProcessHandle>(kProcessWait, self, a, n, kw, process_wait_lambda);
}
PyObject* process_wait_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecProcessHandle>(kProcessWaitAsync, py::OnDrop::Abort, self, a, n, kw,
                                                  process_wait_lambda);
}

PyObject* process_kill(PyObject* self, PyObject*) {
  return py::call_self<ExecProcessHandle>(self, [](ExecProcessHandle& p) { return session::exec_kill(p.ref); });
}
const py::Signature kProcessKillAsync{"ExecProcess", "kill_async", {}};
PyObject* process_kill_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecProcessHandle>(kProcessKillAsync, py::OnDrop::Abort, self, a, n, kw,
                                                  [](ExecProcessHandle& p) { return session::exec_kill(p.ref); });
}

PyTypeObject* create_exec_process() {
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  auto spec = spec_for<ExecProcessHandle>(
      "ExecProcess",
      "A spawned command: its stdout and stderr as ByteStream iterators, the gaps its output had, wait and kill. "
      "The iterators run whether or not they are read; neither acknowledges the exec.");
  spec.methods = {
      {"wait", py::as_cfunction(process_wait_blocking), kFast,
       "wait(timeout=None)\n--\n\nPolls the exec record until the command is no longer running (300 s at most "
       "when None) and returns it; it never relies on the iterators ending."},
      {"wait_async", py::as_cfunction(process_wait_async), kFast,
       "wait_async(timeout=None)\n--\n\nThe awaitable twin of `wait`."},
      {"kill", process_kill, METH_NOARGS,
       "kill()\n--\n\nSignals the command's whole process group; False when nothing was left. Repeating it is "
       "harmless."},
      {"kill_async", py::as_cfunction(process_kill_async), kFast, "kill_async()\n--\n\nThe awaitable twin of `kill`."},
  };
  spec.getters = {
      {"exec_id", process_exec_id, nullptr,
       "The exec's id, which is its idempotency key: `Session.exec(exec_id)` reattaches to it.", nullptr},
      {"stdout", process_stdout, nullptr, "The standard output as a ByteStream (the same object on every read).",
       nullptr},
      {"stderr", process_stderr, nullptr, "The standard error as a ByteStream (the same object on every read).",
       nullptr},
      {"gaps", process_gaps, nullptr,
       "The OutputGap ranges recorded so far under gap_policy=\"event\" (a new list on every read).", nullptr},
  };
  spec.slots = {repr_of(process_repr)};
  return py::create_type(std::move(spec));
}

// ---- ProcGroup ---------------------------------------------------------------------

using exec::ProcGroup;

PyTypeObject* create_proc_group() {
  auto spec = spec_for<ProcGroup>("ProcGroup", "One exec's process group, as the daemon read it from /proc.");
  spec.getters = {
      {"exec_id", py::getter<ProcGroup, [](ProcGroup& g) { return g.exec_id; }>, nullptr,
       "The exec this group belongs to, what `Session.kill` takes.", nullptr},
      {"pgid", py::getter<ProcGroup, [](ProcGroup& g) { return g.pgid; }>, nullptr,
       "The process group id captured at spawn; None when the child was reaped before it could be read.", nullptr},
      {"started_at", py::getter<ProcGroup, [](ProcGroup& g) { return g.started_at; }>, nullptr,
       "Seconds since the epoch, on the daemon's clock, when the child was spawned.", nullptr},
      {"child_exited", py::getter<ProcGroup, [](ProcGroup& g) { return g.child_exited; }>, nullptr,
       "Whether the exec's own child has exited (an acknowledged exec still reads True).", nullptr},
      {"reap", py::getter<ProcGroup, [](ProcGroup& g) { return g.reap; }>, nullptr,
       "Whether the exec was started with reap_group_on_exit.", nullptr},
      {"pids", py::getter<ProcGroup, [](ProcGroup& g) { return g.pids; }>, nullptr,
       "Live pids in the group (a new list on every read).", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<ProcGroup>)};
  return py::create_type(std::move(spec));
}

// ---- Session rows ------------------------------------------------------------------

Result<session::GapPolicy> gap_policy_of(const std::optional<std::string>& text) {
  if (!text || *text == "error") return session::GapPolicy::Error;
  if (*text == "event") return session::GapPolicy::Event;
  return Error::invalid_arg("gap policy " + quote(*text) + " is not one of \"error\" or \"event\"");
}

// What spawn hands back: the exec, its two receivers and the gap list; the
// split pump is already running.
struct Spawned {
  ExecRef ref;
  ReceiverPtr<session::ChunkItem> out;
  ReceiverPtr<session::ChunkItem> err;
  std::shared_ptr<session::GapLog> gaps;
};

rt::Task<Result<Spawned>> spawn_task(HeldSession holder, Result<session::GapPolicy> policy,
                                     Result<session::ExecStreamOptions> follow, Result<exec::ExecOptions> options) {
  if (!policy.ok()) co_return std::move(policy).error();
  if (!follow.ok()) co_return std::move(follow).error();
  auto starting = start_exec(std::move(holder), std::move(options));
  auto started = co_await starting;
  if (!started.ok()) co_return std::move(started).error();
  ExecRef ref = std::move(started).value();
  auto [out_tx, out_rx] = rt::channel<session::ChunkItem>(session::kPumpChannelCapacity);
  auto [err_tx, err_rx] = rt::channel<session::ChunkItem>(session::kPumpChannelCapacity);
  Spawned spawned{ref, std::make_shared<ReceiverState<session::ChunkItem>>(std::move(out_rx)),
                  std::make_shared<ReceiverState<session::ChunkItem>>(std::move(err_rx)),
                  std::make_shared<session::GapLog>()};
  session::ExecStreamOptions settings = follow.value();
  settings.error_on_gap = false;
  rt::spawn(core::shared_runtime(),
            session::pump_split(session::ExecFollower(ref.session, ref.exec_id, settings), policy.value(),
                                spawned.gaps, std::move(out_tx), std::move(err_tx)),
            /*abort_on_drop=*/false)
      .detach();
  co_return spawned;
}

#define QV_SPAWN_NAMES                                                                                         \
  "command", "shell", "cwd", "env", "user", "group", "timeout_sec", "stdin", "exec_id", "reap_group_on_exit", \
      "poweroff_on_exit", "inherit_image_env", "offset", "reconnect", "max_reconnects", "idle_timeout", "gap_policy"

const py::Signature kSpawn{"Session", "spawn", {QV_SPAWN_NAMES}, 1};
const py::Signature kSpawnAsync{"Session", "spawn_async", {QV_SPAWN_NAMES}, 1};

auto spawn_lambda = [](HeldSession& holder, Command command, std::optional<ShellArg> shell,
                       std::optional<std::string> cwd, std::optional<std::map<std::string, std::string>> env,
                       std::optional<Principal> user, std::optional<Principal> group,
                       std::optional<double> timeout_sec, std::optional<bool> open_stdin,
                       std::optional<std::string> exec_id, std::optional<bool> reap, std::optional<bool> poweroff,
                       std::optional<bool> inherit, std::optional<std::uint64_t> offset,
                       std::optional<bool> reconnect, std::optional<std::uint32_t> max_reconnects,
                       std::optional<double> idle_timeout, std::optional<std::string> gap_policy) {
  // Checked in this order, all before anything is sent: the gap policy, the
  // follower settings, the start keywords.
  auto policy = gap_policy_of(gap_policy);
  auto follow = stream_options(offset, reconnect, max_reconnects, idle_timeout);
  auto options = exec_options(start_keywords(std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                             std::move(user), std::move(group), timeout_sec,
                                             open_stdin.value_or(false), std::move(exec_id), reap, poweroff,
                                             inherit));
  return spawn_task(holder, std::move(policy), std::move(follow), std::move(options));
};

// The Python ExecProcess of a spawn (interpreter lock held).
py::Ref process_object(Result<Spawned> spawned) {
  if (!spawned.ok()) py::raise(spawned.error());
  Spawned& s = spawned.value();
  return py::wrap(ExecProcessHandle{std::move(s.ref), std::move(s.out), std::move(s.err), std::move(s.gaps), {}, {}});
}

// The awaitable of spawn_async: the start on the shared runtime, the
// ExecProcess built once it has answered.
class SpawnCall final : public py::PendingCall {
 public:
  using Starter = rt::UniqueFunction<rt::Task<Result<Spawned>>()>;
  explicit SpawnCall(Starter starter) : starter_(std::move(starter)) {}
  void start() override {
    rt::Task<Result<Spawned>> task = starter_();
    starter_ = Starter{};
    handle_ = rt::spawn(core::shared_runtime(), std::move(task), /*abort_on_drop=*/true);
  }
  bool done() const override { return handle_ && handle_.ready(); }
  void on_done(rt::UniqueFunction<void()> callback) override { handle_.on_ready(std::move(callback)); }
  py::Ref finish() override {
    auto outcome = handle_.take();
    handle_.detach();
    return process_object(outcome.take());
  }
  void drop() override {
    if (!handle_) return;
    handle_.abort();
    handle_.detach();
  }

 private:
  Starter starter_;
  rt::JoinHandle<Result<Spawned>> handle_;
};

using SpawnParams =
    std::tuple<Command, std::optional<ShellArg>, std::optional<std::string>,
               std::optional<std::map<std::string, std::string>>, std::optional<Principal>, std::optional<Principal>,
               std::optional<double>, std::optional<bool>, std::optional<std::string>, std::optional<bool>,
               std::optional<bool>, std::optional<bool>, std::optional<std::uint64_t>, std::optional<bool>,
               std::optional<std::uint32_t>, std::optional<double>, std::optional<std::string>>;

rt::Task<Result<std::vector<exec::ProcGroup>>> procs_task(HeldSession holder) {
  auto resolving = session::resolve(holder);
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  auto listing = session::procs(std::move(resolved).value());
  auto listed = co_await listing;
  co_return listed;
}

const py::Signature kProcsAsync{"Session", "procs_async", {}};

}  // namespace

PyObject* session_spawn(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    using Table = py::detail::param_table<SpawnParams>;
    auto bound = py::detail::bind_all<SpawnParams>(kSpawn, a, n, kw);
    SpawnParams values = Table::convert(kSpawn, bound.data());
    HeldSession& holder = py::value_of<HeldSession>(self);
    auto task = std::apply([&holder](auto&&... v) { return spawn_lambda(holder, std::forward<decltype(v)>(v)...); },
                           std::move(values));
    return process_object(py::detail::run_blocking(std::move(task)));
  });
}

PyObject* session_spawn_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    using Table = py::detail::param_table<SpawnParams>;
    auto bound = py::detail::bind_all<SpawnParams>(kSpawnAsync, a, n, kw);
    std::array<py::Ref, Table::size> kept;
    for (std::size_t i = 0; i < Table::size; ++i) kept[i] = py::Ref::borrow(bound[i]);
    py::Ref receiver = py::Ref::borrow(self);
    auto starter = [kept = std::move(kept), receiver = std::move(receiver)]() mutable -> rt::Task<Result<Spawned>> {
      std::array<PyObject*, Table::size + 1> objects{};
      for (std::size_t i = 0; i < Table::size; ++i) objects[i] = kept[i].get();
      SpawnParams values = Table::convert(kSpawnAsync, objects.data());
      HeldSession& holder = py::value_of<HeldSession>(receiver.get());
      return std::apply([&holder](auto&&... v) { return spawn_lambda(holder, std::forward<decltype(v)>(v)...); },
                        std::move(values));
    };
    return py::make_coroutine(std::make_unique<SpawnCall>(std::move(starter)), "spawn_async", "Session.spawn_async");
  });
}

PyObject* session_procs(PyObject* self, PyObject*) {
  return py::call_self<HeldSession>(self, [](HeldSession& holder) { return procs_task(holder); });
}

PyObject* session_procs_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<HeldSession>(kProcsAsync, py::OnDrop::Abort, self, a, n, kw,
                                            [](HeldSession& holder) { return procs_task(holder); });
}

#define QV_SPAWN_SIGNATURE                                                                                       \
  "(command, *, shell=False, cwd=None, env=None, user=None, group=None, timeout_sec=None, stdin=False, "        \
  "exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, offset=0, "         \
  "reconnect=True, max_reconnects=None, idle_timeout=None, gap_policy=None)"

const char* const kSessionSpawnDoc =
    "spawn" QV_SPAWN_SIGNATURE
    "\n--\n\n"
    "Starts a command as `run` does (same keywords, so `spawn` and `run` with one `exec_id` address one child) "
    "and returns an ExecProcess whose `stdout` and `stderr` iterate the bytes of each side. `offset`, `reconnect`, "
    "`max_reconnects` (20 when None) and `idle_timeout` (60 s when None) steer the output stream as in "
    "`ExecHandle.stream`. `gap_policy` \"error\" (also for None) ends both sides with PlatformError at a range the "
    "daemon evicted; \"event\" records it in `gaps` and goes on. Keyword errors are raised before anything is sent.";
const char* const kSessionSpawnAsyncDoc = "spawn_async" QV_SPAWN_SIGNATURE "\n--\n\nThe awaitable twin of `spawn`.";

const char* const kSessionProcsDoc =
    "procs()\n--\n\n"
    "Process accounting: every registered exec with its group's live pids.\n\n"
    "The daemon reads `/proc` itself, so this needs no `ps` in the guest. A `ProcGroup`\n"
    "with `child_exited` and a non-empty `pids` is a command that finished while\n"
    "something it backgrounded did not; pass its `exec_id` to `kill`.";
const char* const kSessionProcsAsyncDoc = "procs_async()\n--\n\nThe awaitable twin of `procs`.";

PyTypeObject* type_object_for_ByteStream() { return py::created_once<create_byte_stream>(); }
PyTypeObject* type_object_for_ExecProcess() { return py::created_once<create_exec_process>(); }
PyTypeObject* type_object_for_OutputGap() { return py::created_once<create_output_gap>(); }
PyTypeObject* type_object_for_ByteStreamNext() { return py::created_once<create_byte_stream_next>(); }
PyTypeObject* type_object_for_ProcGroup() { return py::created_once<create_proc_group>(); }

}  // namespace quorvel::bindings

namespace quorvel::py {
PyTypeObject* ClassOf<bindings::ByteStreamHandle>::type() {
  return type_object_or_panic(&bindings::type_object_for_ByteStream, "ByteStream");
}
PyTypeObject* ClassOf<bindings::ExecProcessHandle>::type() {
  return type_object_or_panic(&bindings::type_object_for_ExecProcess, "ExecProcess");
}
PyTypeObject* ClassOf<exec::OutputGap>::type() {
  return type_object_or_panic(&bindings::type_object_for_OutputGap, "OutputGap");
}
PyTypeObject* ClassOf<bindings::ByteStreamNext>::type() {
  return type_object_or_panic(&bindings::type_object_for_ByteStreamNext, "ByteStreamNext");
}
PyTypeObject* ClassOf<exec::ProcGroup>::type() {
  return type_object_or_panic(&bindings::type_object_for_ProcGroup, "ProcGroup");
}
}  // namespace quorvel::py
