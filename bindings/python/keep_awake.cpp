// The keepalive group: KeepAwake, the handle of a keep-awake loop, and
// KeepAwakeReport, its outcome.
#include <optional>
#include <string>
#include <utility>

#include "app/session/keep_awake.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"

namespace quorvel::bindings {
namespace {

using keepalive::KeepAwakeReport;
using py::call_self;
using OptObject = std::optional<py::Ref>;

// ---- KeepAwakeReport -----------------------------------------------------------------------

PyObject* report_end(PyObject* self, void*) {
  // The report keeps its end as a code, so this getter turns it into text on each read, while the
  // other report fields are exposed directly.
  return call_self<KeepAwakeReport>(self, [](KeepAwakeReport& r) { return std::string(keepalive::end_text(r.end)); });
}

// ---- KeepAwake -----------------------------------------------------------------------------

PyObject* keep_running(PyObject* self, void*) {
  // Reads the state object shared with the loop, so the answer can change between two reads of the
  // same handle.
  return call_self<KeepAwakeHandle>(self, [](KeepAwakeHandle& h) { return h.state->running(); });
}

PyObject* keep_repr(PyObject* self) {
  return call_self<KeepAwakeHandle>(self, [](KeepAwakeHandle& h) {
    // Gives KeepAwake(running=true) or KeepAwake(running=false), in lower case, unlike Python's
    // own True and False.
    return std::string("KeepAwake(running=") + (h.state->running() ? "true" : "false") + ")";
  });
}

// The stop is asked for at the call, before anything waits; only the wait
// for the report may be given up.
constexpr auto request_stop = [](KeepAwakeHandle& h) { h.state->request_stop(); };
// Only the wait lives here. The stop row passes request_stop beside it, so the request is made
// even if this wait is later given up.
constexpr auto outcome_op = [](KeepAwakeHandle& h) { return session::keep_awake_outcome(h.state); };

// Stops and waits; a failure of the loop is raised unless an exception is
// already in flight, which it must not mask.
rt::Task<Result<bool>> stop_for_exit(std::shared_ptr<session::KeepAwakeState> state, bool exception_in_flight) {
  // Must come first: the next line moves the state away, and waiting without a request would last
  // until the loop ended by itself. The state is taken by value so that the coroutine owns a share
  // of it while suspended, even if the handle goes away.
  state->request_stop();
  auto waiting = session::keep_awake_outcome(std::move(state));
  auto outcome = co_await waiting;
  // A failed loop with no exception in flight returns its error. A failed loop during, say, a
  // ValueError from the with block falls through to false, so the ValueError is what the caller
  // sees.
  if (!outcome.ok() && !exception_in_flight) co_return std::move(outcome).error();
  // False tells Python not to suppress an exception from the block. The report itself is dropped
  // here; a later stop() still returns it.
  co_return false;
}

// Serves both __exit__ and __aexit__. Of the three exception arguments only the presence of the
// type matters.
constexpr auto exit_op = [](KeepAwakeHandle& h, OptObject exc_type, OptObject, OptObject) {
  const bool in_flight = exc_type.has_value();
  // Only the flag goes into the task, so no Python reference is held by the coroutine while it
  // waits.
  return stop_for_exit(h.state, in_flight);
};

// An empty timeout means no limit. Unlike stop and exit, this path never asks the loop to stop.
constexpr auto wait_op = [](KeepAwakeHandle& h, std::optional<double> timeout) {
  return session::keep_awake_wait_for(h.state, timeout, h.clock);
};

}  // namespace

}  // namespace quorvel::bindings

namespace quorvel::py {

Ref PythonForm<session::KeepAwakeStarted>::convert(session::KeepAwakeStarted started) {
  // Made before the handle because started.state is moved from in the next statement; the other
  // order would give the token an empty pointer. The token is what ties the loop's life to the
  // Python object: when its last holder goes, the loop is asked to stop.
  auto token = std::make_shared<bindings::KeepAwakeHandle::StopWhenDropped>(started.state);
  return wrap<bindings::KeepAwakeHandle>(
      bindings::KeepAwakeHandle{std::move(started.state), std::move(started.clock), std::move(token)});
}

}  // namespace quorvel::py

namespace quorvel::bindings {

PyTypeObject* create_KeepAwake() {
  py::ClassSpec spec{"KeepAwake",
                     "A keep-awake loop polling the daemon's health in the background, so the VM's idle timer "
                     "never fires while work runs in it. Dropping the last reference stops it.",
                     sizeof(py::Instance<KeepAwakeHandle>), py::dealloc_instance<KeepAwakeHandle>};
  using py::OnDrop;
  // The stop and wait rows differ in one argument: stop adds request_stop, which runs at the call.
  // Both use Abort, so a cancelled wait is dropped and does not linger in the background.
  spec.methods = py::rows({
      py::twin<KeepAwakeHandle, "stop()", outcome_op, OnDrop::Abort, request_stop>(
          "Asks the loop to stop and returns its KeepAwakeReport; raises the failure that ended the loop, with its "
          "kind and message. A second stop returns the same outcome.",
          ": the stop is asked for at the call, so cancelling it gives up only the wait for the report."),
      py::twin<KeepAwakeHandle, "wait(timeout=None)", wait_op, OnDrop::Abort>(
          "Waits for the loop to end on its own and returns its KeepAwakeReport, or None when it still runs after "
          "`timeout` seconds (no timeout: no limit); raises the failure that ended the loop.",
          "; cancelling it gives up the wait and leaves the loop running."),
      {"__enter__", py::enter_self, METH_NOARGS, "__enter__()\n--\n\nThe handle itself."},
      py::method<KeepAwakeHandle, "__exit__(exc_type=None, exc_value=None, traceback=None)", exit_op>(
          "Stops as `stop` does and returns False; a failure of the loop is raised only when no exception is "
          "already in flight."),
      {"__aenter__", py::aenter_self<"KeepAwake.__aenter__">, METH_NOARGS,
       "__aenter__()\n--\n\nAn awaitable that answers the handle itself."},
      py::awaitable_method<KeepAwakeHandle, "__aexit__(exc_type=None, exc_value=None, traceback=None)", exit_op,
                           OnDrop::Abort>("The stop of `__exit__`, awaited."),
  });
  spec.getters = {
      {"running", keep_running, nullptr, "True until the loop has ended and stored its outcome.", nullptr},
  };
  spec.slots = {py::repr_of(keep_repr)};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_KeepAwakeReport() {
  py::ClassSpec spec{"KeepAwakeReport", "How a keep-awake loop ended.", sizeof(py::Instance<KeepAwakeReport>),
                     py::dealloc_instance<KeepAwakeReport>};
  // No entry has a setter, so a report is read-only from Python. last_busy has three outcomes:
  // True, False, or None when no poll answered.
  spec.getters = {
      {"end", report_end, nullptr, "Why it ended: \"stopped\", \"idle\", \"elapsed\" or \"not-running\".", nullptr},
      {"polls", py::field<&KeepAwakeReport::polls>, nullptr, "Health polls that answered.", nullptr},
      {"last_busy", py::field<&KeepAwakeReport::last_busy>, nullptr,
       "Whether an exec was busy at the last answered poll; None when none answered.", nullptr},
      {"elapsed_sec", py::field<&KeepAwakeReport::elapsed_sec>, nullptr,
       "Seconds from the loop's start to its end.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<KeepAwakeReport>)};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
