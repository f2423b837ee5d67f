// The exec records: ExecResult, and the output events OutputChunk, Gap and
// Exit, and StdinAck.
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"

namespace quorvel::bindings {
namespace {

using py::repr_of;
using py::spec_for;

// ---- ExecResult ------------------------------------------------------------

using exec::ExecResult;

// ---- OutputChunk, Gap, Exit, StdinAck --------------------------------------

using exec::ExitEvent;
using exec::GapEvent;
using exec::OutputEvent;
using exec::StdinAck;

// Decodes each chunk on its own, without state carried from the chunk before. A character cut
// between two chunks is therefore lost in both: for the two bytes C3 A9, a chunk ending in C3 and
// one starting with A9 each show a replacement character. Code that needs exact text has to join
// `data` first and decode the whole.
constexpr auto chunk_text_op = [](OutputChunkValue& c) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // The pointer is borrowed from `c.data` and stays valid while the chunk holds that object.
  // Asking for the size as well lets the bytes contain zeros; without it they would be refused.
  if (PyBytes_AsStringAndSize(c.data.get(), &bytes, &size) < 0) py::throw_error_already_set();
  return py::Ref::check(PyUnicode_DecodeUTF8(bytes, size, "replace"));
};

}  // namespace

// Exposes a finished or running exec record as a Python object whose attributes cannot be
// assigned, as every setter is null. Three attributes answer different questions about the end: by
// the documented rule, a command killed by signal 9 before any deadline has `exit_code` None, `ok`
// False and `posix_exit_code` 137, which is 128 plus 9.
PyTypeObject* create_ExecResult() {
  auto spec = spec_for<ExecResult>("ExecResult", "The result of one exec: its record, exit codes and notes.");
  // The descriptors Python makes from these rows point at the names and texts instead of copying
  // them, so they are literals, which last as long as the program. `phase` needs a lambda because
  // the enum has to become its name; the other rows name a member of the record directly.
  spec.getters = {
      {"exec_id", py::field<&ExecResult::exec_id>, nullptr, "The exec's id.", nullptr},
      {"phase", py::getter<ExecResult, [](ExecResult& r) { return std::string(exec::phase_name(r.phase)); }>, nullptr,
       "\"running\", \"exited\" or \"acked\".", nullptr},
      {"exit_code", py::field<&ExecResult::exit_code>, nullptr,
       "The exit code; None after a signal death or without an outcome.", nullptr},
      {"signal", py::field<&ExecResult::signal>, nullptr, "The signal that killed the command, or None.", nullptr},
      {"stdout", py::field<&ExecResult::stdout_text>, nullptr,
       "The captured standard output; empty without an outcome.", nullptr},
      {"stderr", py::field<&ExecResult::stderr_text>, nullptr,
       "The captured standard error; empty without an outcome.", nullptr},
      {"truncated", py::field<&ExecResult::truncated>, nullptr,
       "Whether a stream reached the daemon's output cap.", nullptr},
      {"timed_out", py::field<&ExecResult::timed_out>, nullptr,
       "Whether the daemon's execution deadline (timeout_sec) expired.", nullptr},
      {"writers_may_be_alive", py::field<&ExecResult::writers_may_be_alive>, nullptr,
       "Whether a process kept the output pipes open past the daemon's linger deadline.", nullptr},
      {"done", py::field<&ExecResult::done>, nullptr, "Whether the phase is not \"running\".", nullptr},
      {"ok", py::field<&ExecResult::ok>, nullptr,
       "Whether there is an outcome with exit code 0 that did not time out.", nullptr},
      {"posix_exit_code", py::field<&ExecResult::posix_exit_code>, nullptr,
       "The exit code as a shell reports it: 124 for a deadline, 128 plus the signal for a signal death.", nullptr},
      {"notes", py::field<&ExecResult::notes>, nullptr,
       "Sentences on what the result does not show by itself (a new list on every read).", nullptr},
      {"synthesized", py::field<&ExecResult::synthesized>, nullptr,
       "Whether run_to_completion made this result up after its final collection failed.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<ExecResult>)};
  return py::create_type(std::move(spec));
}

// Describes the event that closes a stream. `exit_code` tells None from 0: None means there was no
// code to report, for instance after a signal death, and 0 is a normal success.
PyTypeObject* create_Exit() {
  auto spec = spec_for<ExitEvent>("Exit", "The end of an exec's output: how the command ended.");
  // `kind` is a constant per event type: "exit" here, "gap" and "output" on the other two. A loop
  // over a stream can branch on it without importing the classes.
  spec.getters = {
      {"kind", py::getter<ExitEvent, [](ExitEvent&) { return std::string("exit"); }>, nullptr, "\"exit\".", nullptr},
      {"exit_code", py::field<&ExitEvent::exit_code>, nullptr, "The exit code; None after a signal death.", nullptr},
      {"signal", py::field<&ExitEvent::signal>, nullptr, "The killing signal, or None.", nullptr},
      {"timed_out", py::field<&ExitEvent::timed_out>, nullptr,
       "Whether the daemon's execution deadline expired.", nullptr},
      {"truncated", py::field<&ExitEvent::truncated>, nullptr,
       "Whether a stream reached the daemon's output cap.", nullptr},
      {"writers_may_be_alive", py::field<&ExitEvent::writers_may_be_alive>, nullptr,
       "Whether the output pipes were still open at the linger deadline.", nullptr},
      {"offset", py::field<&ExitEvent::offset>, nullptr, "The total number of bytes published.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<ExitEvent>)};
  return py::create_type(std::move(spec));
}

// Describes a lost range, half open like a Python slice. With `start` 100 and `end` 150, the bytes
// 100 to 149 are gone, `size` is 50, and 150 is the first offset after the hole.
PyTypeObject* create_Gap() {
  auto spec = spec_for<GapEvent>("Gap", "Bytes of the output the daemon evicted before they could be read.");
  // The C++ members `from` and `to` appear as `start` and `end`, because `from` is a Python
  // keyword and `gap.from` would not parse.
  spec.getters = {
      {"kind", py::getter<GapEvent, [](GapEvent&) { return std::string("gap"); }>, nullptr, "\"gap\".", nullptr},
      {"start", py::field<&GapEvent::from>, nullptr, "The first lost offset (inclusive).", nullptr},
      {"end", py::field<&GapEvent::to>, nullptr, "The end of the lost range (exclusive).", nullptr},
      {"size", py::field<&GapEvent::size>, nullptr, "end minus start, or 0.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<GapEvent>)};
  return py::create_type(std::move(spec));
}

// Wraps OutputChunkValue, which holds the payload as a ready bytes object, so reading `data` needs
// no conversion from a C++ buffer. Offsets count both streams together: five bytes of stdout at
// offset 10 give `end` 15, and 15 is what to pass as `offset` to `ExecHandle.stream` to go on
// after this chunk.
PyTypeObject* create_OutputChunk() {
  auto spec =
      spec_for<OutputChunkValue>("OutputChunk", "Bytes one side of an exec wrote, at their offset in its output.");
  // `text` is a method and not an attribute because each call decodes the bytes again and returns
  // a new string.
  spec.methods = py::rows({
      py::method<OutputChunkValue, "text()", chunk_text_op>(
          "The bytes decoded as UTF-8, with replacement characters for bad sequences."),
  });
  spec.getters = {
      {"kind", py::getter<OutputChunkValue, [](OutputChunkValue&) { return std::string("output"); }>, nullptr,
       "\"output\".", nullptr},
      {"stream",
       py::getter<OutputChunkValue, [](OutputChunkValue& c) { return std::string(exec::stream_name(c.stream)); }>,
       nullptr, "\"stdout\" or \"stderr\".", nullptr},
      {"offset", py::field<&OutputChunkValue::offset>, nullptr,
       "The offset of the first byte in the exec's one offset space.", nullptr},
      {"data", py::field<&OutputChunkValue::data>, nullptr, "The bytes.", nullptr},
      {"end", py::field<&OutputChunkValue::end>, nullptr,
       "offset plus the number of bytes: where a resumed stream goes on.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<OutputChunkValue>)};
  return py::create_type(std::move(spec));
}

// Describes the reply to both `write_stdin` and `close_stdin`, which go through the same call.
// `written` counts one call only, so a caller that feeds stdin in pieces has to add the counts up
// itself.
PyTypeObject* create_StdinAck() {
  auto spec = spec_for<StdinAck>("StdinAck", "The daemon's answer to a stdin write.");
  spec.getters = {
      {"exec_id", py::field<&StdinAck::exec_id>, nullptr, "The exec written to.", nullptr},
      {"written", py::field<&StdinAck::written>, nullptr,
       "Bytes the daemon wrote to the child's stdin in this call.", nullptr},
      {"eof", py::field<&StdinAck::eof>, nullptr, "Whether the daemon closed the child's stdin in this call.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<StdinAck>)};
  return py::create_type(std::move(spec));
}

// `data` has to hold a bytes object, as the conversion at the end of this file makes it. For
// anything else PyBytes_Size returns -1, which the cast would turn into a huge length. Like other
// calls into Python, it needs the interpreter lock.
std::uint64_t OutputChunkValue::length() const { return static_cast<std::uint64_t>(PyBytes_Size(data.get())); }

// Leaves the format to exec::OutputEvent, so a chunk prints the same way on both sides of the
// binding. The temporary event gets empty data and the length as a separate number, which spares a
// copy of the payload just to print it.
std::string OutputChunkValue::repr() const {
  return exec::OutputEvent{offset, stream, {}, true, length()}.repr();
}

}  // namespace quorvel::bindings

namespace quorvel::py {

// Takes the event by value because it uses its buffer up. The order matters: the bytes object must
// have its own copy before the buffer is given back, since the pool may hand that buffer to the
// next event at once.
Ref PythonForm<exec::OutputEvent>::convert(exec::OutputEvent event) {
  Ref bytes = Ref::check(PyBytes_FromStringAndSize(event.data.data(), static_cast<Py_ssize_t>(event.data.size())));
  // The buffer the stream decoded the bytes into goes back for its next event.
  session::output_buffers().give(std::move(event.data));
  // Only `data` was moved from, so `offset` and `stream` can still be read here.
  return wrap(bindings::OutputChunkValue{event.offset, event.stream, std::move(bytes)});
}

}  // namespace quorvel::py
