// ExecStream, the output events of one exec as an iterator, and its hidden
// companion ExecStreamNext.
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/streams.hpp"

namespace quorvel::bindings {
namespace {

using py::spec_for;

// Turns one received item into what Python sees. A failed item becomes a Python exception; a good
// one is converted by the PythonForm of the event type it holds. The event is moved all the way,
// so an output event arrives there with its own pooled buffer, ready to be returned.
py::Ref event_object(session::EventItem item) {
  if (!item.ok()) py::raise(item.error());
  return std::visit([](auto&& event) { return py::to_python(std::move(event)); }, std::move(item).value());
}

// A named array with static storage, because a string literal cannot be a template argument.
constexpr char kExecStreamRecv[] = "ExecStreamNext.recv";
using ExecStreamSlots = StreamSlots<ExecStreamHandle, ExecStreamNext, session::EventItem, &event_object, kExecStreamRecv>;

}  // namespace

// The stream is its own iterator for both loop forms, so there is one position: two loops over the
// same object share out the events between them, and a second loop does not start again.
PyTypeObject* create_ExecStream() {
  auto spec = spec_for<ExecStreamHandle>(
      "ExecStream",
      "The output events of one exec: OutputChunk, Gap and finally Exit. Iterate it with `for` or `async for`.");
  spec.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(py::return_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(&ExecStreamSlots::next)},
      {Py_am_aiter, reinterpret_cast<void*>(py::return_self)},
      {Py_am_anext, reinterpret_cast<void*>(&ExecStreamSlots::anext)},
  };
  return py::create_type(std::move(spec));
}

// This row is written by hand, so its text carries the signature itself: Python takes what stands
// before the "--" line as the signature and shows only the rest as help.
PyTypeObject* create_ExecStreamNext() {
  auto spec = spec_for<ExecStreamNext>("ExecStreamNext", "One pending receive of an ExecStream.");
  spec.methods = {{"recv", &ExecStreamSlots::recv, METH_NOARGS, "recv()\n--\n\nAn awaitable of the stream's next item."}};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings

