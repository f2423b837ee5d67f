#include "bindings/python/frame/interpreter_exit.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/runtime/task.hpp"
#include "bindings/python/frame/py.hpp"

namespace quorvel::py {
namespace {

enum Phase : int { kRunning, kClosing, kClosed };

// Each side announces itself before it looks at the other (sequentially
// consistent), so a thread either sees the phase change or is seen by the
// exit handler, never neither.
std::atomic<int> g_phase{kRunning};
std::atomic<int> g_foreign_inside{0};
std::atomic<int> g_retaking{0};
thread_local bool t_runs_exit = false;

void wait_until_none(const std::atomic<int>& count) {
  while (count.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

[[noreturn]] void park_for_good() {
  // A runtime worker parked here never returns to its job: its runtime must
  // not wait for that job when the process exits.
  if (rt::Executor* runtime = rt::current_executor()) runtime->enter_blocking();
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Runs from the interpreter's exit handlers, on the thread that then
// finalizes, with the lock held; it lets go of the lock while it waits.
PyObject* close_for_exit(PyObject*, PyObject*) {
  t_runs_exit = true;
  PyThreadState* saved = PyEval_SaveThread();
  g_phase.store(kClosing);
  wait_until_none(g_foreign_inside);
  g_phase.store(kClosed);
  wait_until_none(g_retaking);
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef g_close_def{"_quorvel_close_for_exit", close_for_exit, METH_NOARGS, nullptr};

}  // namespace

void install_exit_guard() {
  static bool installed = false;
  if (installed) return;
  Ref fn = Ref::check(PyCFunction_New(&g_close_def, nullptr));
  Ref atexit = import("atexit");
  Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  installed = true;
}

namespace exit_guard {

bool enter_foreign() {
  g_foreign_inside.fetch_add(1);
  if (g_phase.load() == kRunning) return true;
  g_foreign_inside.fetch_sub(1);
  return false;
}

void leave_foreign() { g_foreign_inside.fetch_sub(1); }

void before_retake() {
  g_retaking.fetch_add(1);
  if (g_phase.load() != kClosed || t_runs_exit) return;
  g_retaking.fetch_sub(1);
  park_for_good();
}

void after_retake() { g_retaking.fetch_sub(1); }

void park_ended_thread() { park_for_good(); }

}  // namespace exit_guard
}  // namespace quorvel::py
