// ExecHandle: one exec in the guest, addressed by its id.
#include "app/session/exec_calls.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/shared_runtime.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {
namespace {

using py::OnDrop;
using session::ExecRef;

// The text is built from the id already held, so printing a handle asks nothing of the daemon and
// works for an exec that is long gone.
PyObject* handle_repr(PyObject* self) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return "ExecHandle(exec_id=" + quote(r.exec_id) + ")"; });
}

// The body of `stream`. Every option arrives as an optional. `stream_options` turns four of them
// into options and can refuse them, while `error_on_gap` is settled here, with None read as False.
// A refusal returns from QV_TRY before `follow_events` is called, so bad arguments never create a
// receiver.
constexpr auto stream_op = [](ExecRef& r, std::optional<std::uint64_t> offset, std::optional<bool> reconnect,
                              std::optional<std::uint32_t> max_reconnects, std::optional<bool> error_on_gap,
                              std::optional<double> idle_timeout) -> Result<ExecStreamHandle> {
  QV_TRY(options, session::stream_options(offset, reconnect, max_reconnects, idle_timeout));
  options.error_on_gap = error_on_gap.value_or(false);
  // The other half of this flag is PythonForm<exec::OutputEvent>::convert, which gives each
  // event's buffer back to `output_buffers()` once its bytes are copied.
  options.pooled_output = true;  // copied into each chunk's bytes object
  auto receiver = session::follow_events(core::shared_runtime(), r, options);
  // The receiver is moved into shared state, so whatever copies the pointer reads on from the same
  // position instead of opening a second stream.
  return ExecStreamHandle{std::make_shared<ReceiverState<session::EventItem>>(std::move(receiver))};
};

constexpr const char* kWaitDoc =
    "Polls the exec record about once a second until the command is no longer running and returns it as an "
    "ExecResult. Waiting changes nothing: on timeout a TimeoutError is raised and the exec and its output are "
    "left as they were, ready to be waited for again. The output itself comes with the acknowledgment "
    "(`ack`, `wait_and_ack`).";

}  // namespace

// Builds the Python type over ExecRef. The rows hand the reference to `session` calls and keep no
// result on the handle, so each call stands on its own. `wait` and `wait_and_ack` share `wait_for`
// and differ only in its last argument: false leaves the exec as it was, true acknowledges it
// after the wait. `stream` is the one row made with `py::method`, since it returns an iterator
// that does the waiting; the others are twins.
PyTypeObject* create_ExecHandle() {
  auto spec = py::spec_for<ExecRef>(
      "ExecHandle",
      "One exec in the guest, addressed by its id: poll, wait, stream, feed stdin, acknowledge, kill. Any number of "
      "handles, in any process, may address the same exec (`Session.exec(exec_id)`).");
  spec.methods = py::rows({
      py::twin<ExecRef, "poll()", [](ExecRef& r) { return session::poll_result(r); }, OnDrop::Abort>(
          "One read of the exec record; changes nothing. An exited exec's output arrives with `ack`."),
      py::twin<ExecRef, "wait(timeout=300.0)",
               [](ExecRef& r, std::optional<double> timeout) { return session::wait_for(r, timeout, false); },
               OnDrop::Abort>(kWaitDoc, "; cancelling it is the same as a timeout."),
      py::method<ExecRef,
                 "stream(*, offset=0, reconnect=True, max_reconnects=None, error_on_gap=False, idle_timeout=None)",
                 stream_op>(
          "An ExecStream of the output events from `offset` on: OutputChunk items, Gap items for ranges the daemon "
          "evicted (an error with `error_on_gap`), and a final Exit. A cut connection is resumed at the last good "
          "offset, at most `max_reconnects` times (20 when None); a body quiet for `idle_timeout` seconds (60 when "
          "None) counts as cut. Streaming neither acknowledges nor kills the exec."),
      py::twin<ExecRef, "write_stdin(data, *, eof=False)",
               [](ExecRef& r, std::vector<std::uint8_t> data, std::optional<bool> eof) {
                 // The vector is copied into a string that the request owns. `eof` as None counts
                 // as False, so write_stdin(b"ab") passes ("ab", false), and write_stdin(b"",
                 // eof=True) passes the same ("", true) as `close_stdin`.
                 return session::exec_stdin(r, std::string(data.begin(), data.end()), eof.value_or(false));
               },
               OnDrop::Abort>(
          "Writes the bytes to the child's stdin, and closes it in the same request when `eof`. Needs an exec "
          "started with stdin=True (otherwise the daemon answers 409)."),
      py::twin<ExecRef, "close_stdin()", [](ExecRef& r) { return session::exec_stdin(r, std::string(), true); },
               OnDrop::Abort>("Closes the child's stdin."),
      py::twin<ExecRef, "ack()", [](ExecRef& r) { return session::ack_result(r); }, OnDrop::Abort>(
          "Acknowledges the exec: the daemon releases its captured output, and this reply is the last record that "
          "carries it."),
      py::twin<ExecRef, "kill()", [](ExecRef& r) { return session::exec_kill(r); }, OnDrop::Abort>(
          "Signals the exec's whole process group; False when nothing was left to signal."),
      py::twin<ExecRef, "wait_and_ack(timeout=300.0)",
               [](ExecRef& r, std::optional<double> timeout) { return session::wait_for(r, timeout, true); },
               OnDrop::Abort>(
          "Waits as `wait` does, then acknowledges, and returns the acknowledgment's record: the one that carries "
          "the output.",
          "; cancelled during the acknowledgment, the acknowledgment may have landed."),
  });
  // The null setter makes the id read-only in Python: a handle addresses one exec for its whole
  // life.
  spec.getters = {{"exec_id", py::field<&ExecRef::exec_id>, nullptr, "The exec's id.", nullptr}};
  spec.slots = {py::repr_of(handle_repr)};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings

