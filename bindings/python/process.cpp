// The process group: ByteStream, ExecProcess and OutputGap, the hidden
// ByteStreamNext; and ProcGroup of the session group.
#include <utility>

#include "app/session/exec_calls.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/streams.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {
namespace {

using py::repr_of;
using py::return_self;
using py::spec_for;

// ---- ByteStream and ByteStreamNext ---------------------------------------------

py::Ref chunk_bytes(session::ChunkItem item) {
  // An item is either a chunk or an error. The error is raised as a Python exception before
  // value() is touched, because a failed item has no data to read.
  if (!item.ok()) py::raise(item.error());
  const std::string& data = item.value();
  // The length is passed explicitly, so zero bytes inside the output are kept, and an empty chunk
  // becomes an empty bytes object. Python copies the data, so item may be destroyed on return.
  return py::Ref::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// A named array is needed because a string literal cannot itself be a template argument, and
// StreamSlots takes this label as one.
constexpr char kByteStreamRecv[] = "ByteStreamNext.recv";
using ByteStreamSlots = StreamSlots<ByteStreamHandle, ByteStreamNext, session::ChunkItem, &chunk_bytes, kByteStreamRecv>;

// ---- OutputGap ---------------------------------------------------------------------

using exec::OutputGap;

// ---- ExecProcess -------------------------------------------------------------------

// The ByteStream object of one side, made on the first read and kept.
py::Ref side_object(py::Ref& slot, const ReceiverPtr<session::ChunkItem>& state) {
  // The handle shares the receiver state with the process, so a stream that the caller keeps goes
  // on working after the ExecProcess object is gone.
  if (!slot) slot = py::wrap(ByteStreamHandle{state});
  // The slot keeps its own reference and a second one is returned, so p.stdout is p.stdout holds.
  // Wrapping anew on each read would give several objects drawing from one receiver.
  return slot;
}

// The slot and the state must belong to the same side. Both sides have the same types, so pairing
// stdout_object with stderr_state would still compile.
PyObject* process_stdout(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self,
                                          [](ExecProcessHandle& p) { return side_object(p.stdout_object, p.stdout_state); });
}

// The counterpart of process_stdout. Each side has its own slot and state, so reading one
// attribute does not create the other stream object.
PyObject* process_stderr(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self,
                                          [](ExecProcessHandle& p) { return side_object(p.stderr_object, p.stderr_state); });
}

// Returns the gaps known at this moment. A list already handed out does not grow when more gaps
// are recorded, so a caller reads the attribute again to see them.
PyObject* process_gaps(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self, [](ExecProcessHandle& p) { return p.gaps->snapshot(); });
}

PyObject* process_exec_id(PyObject* self, void*) {
  return py::call_self<ExecProcessHandle>(self, [](ExecProcessHandle& p) { return p.ref.exec_id; });
}

// Prints the exec id alone, without touching the streams or asking for the command's state.
PyObject* process_repr(PyObject* self) {
  return py::call_self<ExecProcessHandle>(
      self, [](ExecProcessHandle& p) { return "ExecProcess(exec_id=" + quote(p.ref.exec_id) + ")"; });
}

// ---- ProcGroup ---------------------------------------------------------------------

using exec::ProcGroup;

}  // namespace

PyTypeObject* create_ByteStream() {
  auto spec = spec_for<ByteStreamHandle>(
      "ByteStream",
      "One side (stdout or stderr) of a spawned process, as bytes. Iterate it with `for` or `async for`; read both "
      "sides of a command that writes much to both (from two threads when iterating synchronously).");
  // The object is its own iterator for both protocols, so a second loop goes on where the first
  // one stopped and does not replay earlier chunks. A for and an async for over the same stream
  // share its chunks between them.
  spec.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(return_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(&ByteStreamSlots::next)},
      {Py_am_aiter, reinterpret_cast<void*>(return_self)},
      {Py_am_anext, reinterpret_cast<void*>(&ByteStreamSlots::anext)},
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_ExecProcess() {
  auto spec = spec_for<ExecProcessHandle>(
      "ExecProcess",
      "A spawned command: its stdout and stderr as ByteStream iterators, the gaps its output had, wait and kill. "
      "The iterators run whether or not they are read; neither acknowledges the exec.");
  // wait and kill work from p.ref and leave the stream states alone, so neither depends on the
  // output being read. Both use Abort, so cancelling the awaitable form breaks the call off.
  spec.methods = py::rows({
      py::twin<ExecProcessHandle, "wait(timeout=None)",
               [](ExecProcessHandle& p, std::optional<double> timeout) { return session::wait_for(p.ref, timeout, false); },
               py::OnDrop::Abort>(
          "Polls the exec record until the command is no longer running (300 s at most when None) and returns it; "
          "it never relies on the iterators ending."),
      py::twin<ExecProcessHandle, "kill()", [](ExecProcessHandle& p) { return session::exec_kill(p.ref); },
               py::OnDrop::Abort>(
          "Signals the command's whole process group; False when nothing was left. Repeating it is harmless."),
  });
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

// The range is half open. With start 100 and end 164, offsets 100 to 163 are lost, which is 64 of
// them, and reading resumes at 164.
PyTypeObject* create_OutputGap() {
  auto spec = spec_for<OutputGap>("OutputGap", "A range of a spawned process's output the daemon evicted unread.");
  spec.getters = {
      {"stream", py::getter<OutputGap, [](OutputGap& g) -> std::optional<std::string> {
         // The side is optional and must be tested before it is dereferenced; an empty one becomes
         // None.
         if (!g.stream) return std::nullopt;
         return std::string(exec::stream_name(*g.stream));
       }>,
       nullptr, "The side whose output followed the gap: \"stdout\", \"stderr\", or None when the stream ended on it.",
       nullptr},
      {"start", py::field<&OutputGap::start>, nullptr, "The first lost offset (inclusive).", nullptr},
      {"end", py::field<&OutputGap::end>, nullptr,
       "The end of the lost range (exclusive): the offset a resume passes.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<OutputGap>)};
  return py::create_type(std::move(spec));
}

// The small object that stands for one receive. Its single method hands back the awaitable, while
// the chunks themselves come from the stream it was made for.
PyTypeObject* create_ByteStreamNext() {
  auto spec = spec_for<ByteStreamNext>("ByteStreamNext", "One pending receive of a ByteStream.");
  // This row is written out directly because recv already has the C signature of a method. The
  // text before the two dashes is the signature that Python's introspection picks up.
  spec.methods = {{"recv", &ByteStreamSlots::recv, METH_NOARGS, "recv()\n--\n\nAn awaitable of the stream's next chunk."}};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_ProcGroup() {
  auto spec = spec_for<ProcGroup>("ProcGroup", "One exec's process group, as the daemon read it from /proc.");
  // Every row exposes a stored field, so the object is a record of what was read earlier. Reading
  // pids again does not ask the daemon for the current processes.
  spec.getters = {
      {"exec_id", py::field<&ProcGroup::exec_id>, nullptr,
       "The exec this group belongs to, what `Session.kill` takes.", nullptr},
      {"pgid", py::field<&ProcGroup::pgid>, nullptr,
       "The process group id captured at spawn; None when the child was reaped before it could be read.", nullptr},
      {"started_at", py::field<&ProcGroup::started_at>, nullptr,
       "Seconds since the epoch, on the daemon's clock, when the child was spawned.", nullptr},
      {"child_exited", py::field<&ProcGroup::child_exited>, nullptr,
       "Whether the exec's own child has exited (an acknowledged exec still reads True).", nullptr},
      {"reap", py::field<&ProcGroup::reap>, nullptr, "Whether the exec was started with reap_group_on_exit.", nullptr},
      {"pids", py::field<&ProcGroup::pids>, nullptr, "Live pids in the group (a new list on every read).", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<ProcGroup>)};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings

namespace quorvel::py {

// Turns the result of a spawn into the Python object. The argument is taken by value and its parts
// are moved out, so the handle becomes the owner of both receivers.
Ref PythonForm<session::SpawnedExec>::convert(session::SpawnedExec s) {
  using bindings::ReceiverState;
  // The members are filled by position: ref, stdout state, stderr state, gaps, then the two stream
  // object slots. Both states have the same type, so swapping out and err would compile and cross
  // the streams. The slots start empty and side_object fills them on first read.
  return wrap(bindings::ExecProcessHandle{std::move(s.ref),
                                          std::make_shared<ReceiverState<session::ChunkItem>>(std::move(s.out)),
                                          std::make_shared<ReceiverState<session::ChunkItem>>(std::move(s.err)),
                                          std::move(s.gaps),
                                          {},
                                          {}});
}
}  // namespace quorvel::py
