#include "bindings/python/frame/interruptible_wait.hpp"

#include "bindings/python/frame/py.hpp"

namespace quorvel::py {
namespace {

// The ident of the thread signal handlers run on; 0 while not yet learnt.
std::atomic<unsigned long> g_signal_thread{0};

// os.fork()'s hook in the child: the forking thread is the child's main one.
PyObject* take_over_signals(PyObject*, PyObject*) {
  g_signal_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef g_after_fork_def{"_quorvel_signal_thread_after_fork", take_over_signals, METH_NOARGS, nullptr};

// Whether the calling thread is the one signal handlers run on. Reads a
// number: no Python code runs, so no pending handler runs here.
bool on_signal_thread() {
  const unsigned long known = g_signal_thread.load(std::memory_order_relaxed);
  return known == 0 || known == PyThread_get_thread_ident();
}

}  // namespace

void learn_signal_thread() {
  static bool hooked = false;
  // Only the main interpreter runs signal handlers.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return;
  Ref threading = import("threading");
  Ref main_thread = Ref::check(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref ident = Ref::check(PyObject_GetAttrString(main_thread.get(), "ident"));
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) throw_error_already_set();
  if (!hooked) {
    Ref fn = Ref::check(PyCFunction_New(&g_after_fork_def, nullptr));
    Ref os = import("os");
    Ref register_at_fork = Ref::check(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref no_args = Ref::check(PyTuple_New(0));
    Ref keywords = Ref::check(PyDict_New());
    if (PyDict_SetItemString(keywords.get(), "after_in_child", fn.get()) < 0) throw_error_already_set();
    Ref done = Ref::check(PyObject_Call(register_at_fork.get(), no_args.get(), keywords.get()));
    hooked = true;
  }
  g_signal_thread.store(value, std::memory_order_relaxed);
}

void Completion::set() {
  {
    std::lock_guard lock(mutex_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

// An operation that has just ended is seen without taking the mutex. No
// yielding to other threads while looking: on a busy machine each yield is
// a system call that hands the core to whatever else waits for it.
bool Completion::spin() {
  for (int i = 0; i < 64; ++i)
    if (set_.load(std::memory_order_acquire)) return true;
  return false;
}

bool Completion::wait_for(std::chrono::milliseconds limit) {
  if (spin()) return true;
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return set_.load(std::memory_order_acquire); });
}

void Completion::wait() {
  if (spin()) return;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_.load(std::memory_order_acquire); });
}

bool wait_interruptibly(Completion& done) {
  if (!on_signal_thread()) {
    ReleaseGil unlocked;
    done.wait();
    return true;
  }
  while (true) {
    {
      ReleaseGil unlocked;
      if (done.wait_for(kSignalSlice)) return true;
    }
    // Runs the handlers of the signals that arrived; the exception one of
    // them raised stays set for the caller.
    if (PyErr_CheckSignals() < 0) return false;
  }
}

}  // namespace quorvel::py
