// The PortForward and PortForwardReport classes.
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using forward::PortForwardReport;
using py::call_self;

// The stop reason is turned into text here, so Python reads a string. Most other rows of the
// report's getter table expose the C++ member directly through py::field.
PyObject* report_stopped(PyObject* self, void*) {
  return call_self<PortForwardReport>(self, [](PortForwardReport& r) { return r.stopped.text(); });
}
// Shows the three counters and the stop reason but leaves out proxy_token_mints and ended, which
// have to be read as attributes. A report with 3 served, 1 refused and no upgrades begins
// PortForwardReport(served=3, refused=1, upgrades=0.
PyObject* report_repr(PyObject* self) {
  return call_self<PortForwardReport>(self, [](PortForwardReport& r) {
    return "PortForwardReport(served=" + std::to_string(r.served) + ", refused=" + std::to_string(r.refused) +
           ", upgrades=" + std::to_string(r.upgrades) + ", stopped=" + quote(r.stopped.text()) + ")";
  });
}

// Takes the handle as a shared_ptr by value, so the coroutine frame keeps the forward alive across
// the await even if the Python object goes away meanwhile.
rt::Task<Result<PortForwardReport>> stop_forward(std::shared_ptr<edges::ForwardHandle> handle,
                                                 std::optional<double> timeout) {
  // The timeout is converted before stop is called, so one that the conversion rejects ends the
  // coroutine with an error and the forward is not asked to stop.
  QV_CO_TRY(limit, optional_secs_to_duration(timeout));
  auto stopping = handle->stop(limit);
  PortForwardReport report = co_await stopping;
  co_return report;
}

// The stop behind both context manager exits. It passes no limit, so open connections are waited
// for however long they take, and the report is dropped because the exit protocol has no place for
// it.
rt::Task<Result<bool>> exit_forward(std::shared_ptr<edges::ForwardHandle> handle) {
  auto stopping = handle->stop(std::nullopt);
  PortForwardReport ignored = co_await stopping;
  (void)ignored;
  // Python reads a false result from __exit__ or __aexit__ as "do not suppress", so an exception
  // raised in the with block goes on to the caller. Returning true would swallow it.
  co_return false;
}

// Hands the task its own reference to the handle and leaves the box as it was, so stop can be
// called again on the same object.
constexpr auto stop_op = [](ForwardBox& f, std::optional<double> timeout) { return stop_forward(f.handle, timeout); };

using OptObject = std::optional<py::Ref>;
// The three exception arguments are accepted because the protocol passes them, and ignored because
// the forward stops the same way whether or not the block failed.
constexpr auto exit_op = [](ForwardBox& f, OptObject, OptObject, OptObject) { return exit_forward(f.handle); };

// Asks the handle on each read; the box keeps no copy of the address.
PyObject* forward_local_address(PyObject* self, void*) {
  return call_self<ForwardBox>(self, [](ForwardBox& f) { return f.handle->local_address(); });
}
PyObject* forward_running(PyObject* self, void*) {
  return call_self<ForwardBox>(self, [](ForwardBox& f) { return f.handle->running(); });
}
// The address and the running flag come from two separate calls on the handle, so they are not one
// snapshot. The flag is spelled true or false in lower case, not as Python's True and False.
PyObject* forward_repr(PyObject* self) {
  return call_self<ForwardBox>(self, [](ForwardBox& f) {
    return "PortForward(local_address=" + quote(f.handle->local_address()) +
           ", running=" + (f.handle->running() ? "true" : "false") + ")";
  });
}

}  // namespace

// The size and the deallocator must both name the same Instance type as the object that is stored,
// since Python allocates by the one and destroys by the other.
PyTypeObject* create_PortForwardReport() {
  py::ClassSpec spec{"PortForwardReport", "What a stopped port forward served and refused.",
                     sizeof(py::Instance<PortForwardReport>), py::dealloc_instance<PortForwardReport>};
  // The null in third place of each row is the setter, which makes the attribute read-only from
  // Python.
  spec.getters = {
      {"served", py::field<&PortForwardReport::served>, nullptr, "Connections accepted.", nullptr},
      {"refused", py::field<&PortForwardReport::refused>, nullptr,
       "Exchanges refused: the forward's 403 for a bad Host, and the endpoint proxy's 401, 403 and 502.", nullptr},
      {"upgrades", py::field<&PortForwardReport::upgrades>, nullptr,
       "Exchanges that upgraded (a WebSocket among them).", nullptr},
      {"proxy_token_mints", py::field<&PortForwardReport::proxy_token_mints>, nullptr,
       "Proxy credentials the session had minted when the forward stopped (0 for a direct session).", nullptr},
      {"stopped", report_stopped, nullptr, "\"stopped\", \"limit\", or \"listener-failed: \" and the reason.", nullptr},
      {"ended", py::field<&PortForwardReport::ended>, nullptr,
       "Each refused exchange and each connection that failed, in the order recorded (a new list each read).",
       nullptr},
  };
  // The cast to void* removes type checking, so report_repr has to keep the signature Python
  // expects of a repr slot: one object in, a new string object out.
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(report_repr)}};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_PortForward() {
  py::ClassSpec spec{"PortForward", "A running port-forward. Use as a context manager, or call `stop()`.",
                     sizeof(py::Instance<ForwardBox>), py::dealloc_instance<ForwardBox>};
  // stop and both exits use RunToEnd, so a stop that has begun is carried through when its awaiter
  // is dropped. __exit__ and __aexit__ share exit_op and differ only in how the caller waits.
  spec.methods = py::rows({
      py::twin<ForwardBox, "stop(timeout=None)", stop_op, py::OnDrop::RunToEnd>(
          "Stops accepting, waits for the open connections and returns the `PortForwardReport`. With `timeout` "
          "seconds, the connections still open then are cut and listed as \"failed\". Stopping again returns the "
          "same report.",
          ". The stop runs as a task of its own: cancelling the awaiting coroutine does not undo it."),
      {"__enter__", py::enter_self, METH_NOARGS, "__enter__()\n--\n\nThe forward itself."},
      py::method<ForwardBox, "__exit__(exc_type=None, exc_value=None, traceback=None)", exit_op, py::OnDrop::RunToEnd>(
          "Stops the forward, waiting for its open connections, and discards the report."),
      {"__aenter__", py::aenter_self<"PortForward.__aenter__">, METH_NOARGS,
       "__aenter__()\n--\n\nAn awaitable that answers the forward itself."},
      py::awaitable_method<ForwardBox, "__aexit__(exc_type=None, exc_value=None, traceback=None)", exit_op,
                           py::OnDrop::RunToEnd>(
          "The stop of `__exit__`, awaited; it runs as a task of its own, so cancelling the awaiter does not undo it."),
  });
  spec.getters = {
      {"local_address", forward_local_address, nullptr, "The bound address, \"host:port\".", nullptr},
      {"running", forward_running, nullptr,
       "True until the loop has finished (still True while a stop waits for open connections).", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(forward_repr)}};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
