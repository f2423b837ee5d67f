#include "bindings/python/frame/interruptible_wait.hpp"

#include <thread>

#include "bindings/python/frame/py.hpp"

namespace quorvel::py {
namespace {

// Whether the calling thread is the interpreter's main thread, the one its
// signal handlers run on (interpreter lock held). Asked again on each long
// wait: a fork from another thread makes that thread the child's main one.
// When it cannot be told (the interpreter is going away), the slices go on:
// looking for signals off the main thread finds none and does no harm.
bool on_main_thread() {
  try {
    Ref threading = import("threading");
    Ref main = Ref::check(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref main_ident = Ref::check(PyObject_GetAttrString(main.get(), "ident"));
    Ref own_ident = Ref::check(PyObject_CallMethod(threading.get(), "get_ident", nullptr));
    int same = PyObject_RichCompareBool(main_ident.get(), own_ident.get(), Py_EQ);
    if (same >= 0) return same == 1;
  } catch (const ErrorAlreadySet&) {
  }
  PyErr_Clear();
  return true;
}

}  // namespace

void Completion::set() {
  {
    std::lock_guard lock(mutex_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

// An operation that ends within microseconds is seen without a sleep.
bool Completion::spin() {
  for (int i = 0; i < 64; ++i) {
    if (set_.load(std::memory_order_acquire)) return true;
    if (i >= 48) std::this_thread::yield();
  }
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
  {
    ReleaseGil unlocked;
    if (done.wait_for(kSignalSlice)) return true;
  }
  if (!on_main_thread()) {
    ReleaseGil unlocked;
    done.wait();
    return true;
  }
  while (true) {
    if (PyErr_CheckSignals() < 0) return false;
    ReleaseGil unlocked;
    if (done.wait_for(kSignalSlice)) return true;
  }
}

}  // namespace quorvel::py
