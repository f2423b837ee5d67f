// The Tunnel, TunnelReport and ConnectionEnd classes.
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;
using tunnel::ConnectionEnd;
using tunnel::TunnelReport;

// ---- ConnectionEnd ----

PyObject* end_repr(PyObject* self) {
  return call_self<ConnectionEnd>(self, [](ConnectionEnd& e) {
    // The code is optional and is dereferenced only once it is known to be set. A code of 1008
    // prints as code=Some(1008), an absent one as code=None, so the text is for reading and is not
    // a Python expression.
    const std::string code = e.code ? "Some(" + std::to_string(*e.code) + ")" : "None";
    // The detail is left out here; a caller who wants the explanation reads the `detail`
    // attribute.
    return "ConnectionEnd(peer=" + quote(e.peer) + ", kind=" + quote(e.kind) + ", code=" + code + ")";
  });
}

// ---- TunnelReport ----

PyObject* report_stopped(PyObject* self, void*) {
  // `stopped` is turned into a string by its text() on each read, so this attribute has a getter
  // of its own instead of the py::field used for the other report fields.
  return call_self<TunnelReport>(self, [](TunnelReport& r) { return r.stopped.text(); });
}
PyObject* report_repr(PyObject* self) {
  return call_self<TunnelReport>(self, [](TunnelReport& r) {
    // A summary only: `ended` and `proxy_token_mints` are not shown. The reason goes through the
    // same text() as the `stopped` getter, so the two agree.
    return "TunnelReport(served=" + std::to_string(r.served) + ", refused=" + std::to_string(r.refused) +
           ", truncated=" + std::to_string(r.truncated) + ", unproven=" + std::to_string(r.unproven) +
           ", stopped=" + quote(r.stopped.text()) + ")";
  });
}

// ---- Tunnel ----

rt::Task<Result<TunnelReport>> stop_tunnel(std::shared_ptr<edges::TunnelHandle> handle, std::optional<double> timeout) {
  // The timeout is converted before the handle is touched: one that fails to convert ends the
  // coroutine here with the error, and no stop has been requested.
  QV_CO_TRY(limit, optional_secs_to_duration(timeout));
  auto stopping = handle->stop(limit);
  TunnelReport report = co_await stopping;
  co_return report;
}

// The handle is taken by value, as in stop_tunnel, so the coroutine owns a share of it and can
// outlive the Python object it was called on.
rt::Task<Result<bool>> exit_tunnel(std::shared_ptr<edges::TunnelHandle> handle) {
  // No limit is passed, so leaving a `with` block waits for as long as connections stay open; a
  // caller who needs a bound calls stop(timeout) instead.
  auto stopping = handle->stop(std::nullopt);
  // The report is dropped but the await must stay: it holds back the exit until the stop has
  // finished.
  TunnelReport ignored = co_await stopping;
  (void)ignored;
  // Python swallows an exception from the `with` body when the exit method returns a true value;
  // false lets it propagate.
  co_return false;
}

constexpr auto stop_op = [](TunnelBox& t, std::optional<double> timeout) { return stop_tunnel(t.handle, timeout); };

using OptObject = std::optional<py::Ref>;
// The three exception arguments are accepted because the protocol passes them, and ignored: the
// tunnel stops the same way whether or not the body raised.
constexpr auto exit_op = [](TunnelBox& t, OptObject, OptObject, OptObject) { return exit_tunnel(t.handle); };

PyObject* tunnel_local_address(PyObject* self, void*) {
  return call_self<TunnelBox>(self, [](TunnelBox& t) { return t.handle->local_address(); });
}
PyObject* tunnel_running(PyObject* self, void*) {
  return call_self<TunnelBox>(self, [](TunnelBox& t) { return t.handle->running(); });
}
PyObject* tunnel_repr(PyObject* self) {
  return call_self<TunnelBox>(self, [](TunnelBox& t) {
    // The running flag is spelled in lower case, true or false, unlike Python's True and False.
    return "Tunnel(local_address=" + quote(t.handle->local_address()) +
           ", running=" + (t.handle->running() ? "true" : "false") + ")";
  });
}

}  // namespace

PyTypeObject* create_ConnectionEnd() {
  // The size and the deallocator must name the same instance type as the getters below, since all
  // of them work on the same object memory.
  py::ClassSpec spec{"ConnectionEnd", "One connection of a tunnel or port forward that did not end clean.",
                     sizeof(py::Instance<ConnectionEnd>), py::dealloc_instance<ConnectionEnd>};
  // The null after each getter is the setter, which makes the attribute read-only from Python; the
  // last null is the unused closure.
  spec.getters = {
      {"peer", py::field<&ConnectionEnd::peer>, nullptr,
       "The local client's address, \"host:port\" (an IPv6 host in brackets).", nullptr},
      {"kind", py::field<&ConnectionEnd::kind>, nullptr,
       "\"refused\", \"truncated\", \"unproven\" or \"failed\".", nullptr},
      {"code", py::field<&ConnectionEnd::code>, nullptr,
       "The WebSocket close code when the end carried one (for a port forward, the HTTP status); else None.",
       nullptr},
      {"detail", py::field<&ConnectionEnd::detail>, nullptr,
       "The daemon's close reason, the forwarder's explanation or the error's message; empty for \"truncated\" and "
       "\"unproven\".",
       nullptr},
  };
  // The cast to void* removes the compiler's check of the signature, so end_repr must keep the
  // form Py_tp_repr expects: one object in, a new string or null out.
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(end_repr)}};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_TunnelReport() {
  py::ClassSpec spec{"TunnelReport", "What a stopped tunnel served and how its connections ended.",
                     sizeof(py::Instance<TunnelReport>), py::dealloc_instance<TunnelReport>};
  spec.getters = {
      {"served", py::field<&TunnelReport::served>, nullptr, "Connections accepted.", nullptr},
      {"refused", py::field<&TunnelReport::refused>, nullptr,
       "Connections the daemon refused, or that failed with an error.", nullptr},
      {"truncated", py::field<&TunnelReport::truncated>, nullptr,
       "Verified connections that ended without the daemon's end of stream: their stream may have been cut short.",
       nullptr},
      {"unproven", py::field<&TunnelReport::unproven>, nullptr,
       "Verified connections into a daemon that sends no end of stream, whose end nothing proved.", nullptr},
      {"proxy_token_mints", py::field<&TunnelReport::proxy_token_mints>, nullptr,
       "Proxy credentials the session had minted when the tunnel stopped (0 for a direct session).", nullptr},
      {"stopped", report_stopped, nullptr, "\"stopped\", \"limit\", or \"listener-failed: \" and the reason.", nullptr},
      {"ended", py::field<&TunnelReport::ended>, nullptr,
       "Each connection that did not end clean, in the order they ended (a new list each read).", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(report_repr)}};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_Tunnel() {
  py::ClassSpec spec{"Tunnel", "A running tunnel. Use as a context manager, or call `stop()`.",
                     sizeof(py::Instance<TunnelBox>), py::dealloc_instance<TunnelBox>};
  // Each row that stops the tunnel uses RunToEnd, so abandoning the wait does not abandon the
  // stop. `__exit__` and `__aexit__` share exit_op, which keeps the blocking and awaited forms
  // alike; the enter rows only hand back the tunnel, which is already running.
  spec.methods = py::rows({
      py::twin<TunnelBox, "stop(timeout=None)", stop_op, py::OnDrop::RunToEnd>(
          "Stops accepting, waits for the open connections and returns the `TunnelReport`. With `timeout` seconds, "
          "the connections still open then are cut and listed as \"failed\". Stopping again returns the same "
          "report.",
          ". The stop runs as a task of its own: cancelling the awaiting coroutine does not undo it."),
      {"__enter__", py::enter_self, METH_NOARGS, "__enter__()\n--\n\nThe tunnel itself."},
      py::method<TunnelBox, "__exit__(exc_type=None, exc_value=None, traceback=None)", exit_op, py::OnDrop::RunToEnd>(
          "Stops the tunnel, waiting for its open connections, and discards the report."),
      {"__aenter__", py::aenter_self<"Tunnel.__aenter__">, METH_NOARGS,
       "__aenter__()\n--\n\nAn awaitable that answers the tunnel itself."},
      py::awaitable_method<TunnelBox, "__aexit__(exc_type=None, exc_value=None, traceback=None)", exit_op,
                           py::OnDrop::RunToEnd>(
          "The stop of `__exit__`, awaited; it runs as a task of its own, so cancelling the awaiter does not undo it."),
  });
  spec.getters = {
      {"local_address", tunnel_local_address, nullptr, "The bound address, \"host:port\".", nullptr},
      {"running", tunnel_running, nullptr,
       "True until the loop has finished (still True while a stop waits for open connections).", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(tunnel_repr)}};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
