/*
 * Keeps the interpreter-lock bookkeeping, the queue of deferred reference drops and the text
 * conversions of the bindings. The lock count of the thread ties the first two together: entry
 * scopes and AcquireGil raise it, ReleaseGil zeroes and later restores it, and decref_later reads
 * it to choose between dropping now and queueing. Queued objects wait until apply_deferred_decrefs
 * runs, which must happen with the lock held.
 */
#include "bindings/python/frame/py.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "bindings/python/frame/interpreter_exit.hpp"

namespace quorvel::py {
namespace {

thread_local int t_gil_count = 0;

// Whether this thread is one Python does not know (a runtime worker), told
// once: such a thread keeps the state Python makes for it at its first
// acquisition, so later ones neither build nor map a new one.
enum class ThreadKind { Unknown, Python, Foreign };
thread_local ThreadKind t_kind = ThreadKind::Unknown;

bool foreign_thread() {
  // Has to be asked before the first PyGILState_Ensure on the thread: that call makes a state, and
  // a worker would then look like a Python thread.
  if (t_kind == ThreadKind::Unknown)
    t_kind = PyGILState_GetThisThreadState() == nullptr ? ThreadKind::Foreign : ThreadKind::Python;
  return t_kind == ThreadKind::Foreign;
}

thread_local bool t_state_kept = false;

std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;
std::atomic<bool> g_any_pending{false};

}  // namespace

void drop_failure() {
  // PyErr_ExceptionMatches needs an error to be set, so PyErr_Occurred is tested first.
  if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) throw_error_already_set();
  PyErr_Clear();
}

bool gil_held() { return t_gil_count > 0; }

GilHeldScope::GilHeldScope() { ++t_gil_count; }
GilHeldScope::~GilHeldScope() { --t_gil_count; }

AcquireGil::AcquireGil() {
  if (t_gil_count == 0) {
    // A thread Python does not know (a runtime worker) is refused once the
    // interpreter exits; see interpreter_exit.hpp.
    if (foreign_thread()) {
      if (!exit_guard::enter_foreign()) {
        refused_ = true;
        return;
      }
      foreign_ = true;
    }
    state_ = PyGILState_Ensure();
    acquired_ = true;
    if (foreign_ && !t_state_kept) {
      PyGILState_Ensure();  // never matched: the state outlives every release
      t_state_kept = true;
    }
  }
  ++t_gil_count;
}

AcquireGil::~AcquireGil() {
  // A refused acquisition raised no count and took no lock, so there is nothing to undo.
  if (refused_) return;
  --t_gil_count;
  if (acquired_) PyGILState_Release(state_);
  if (foreign_) exit_guard::leave_foreign();
}

ReleaseGil::ReleaseGil() : depth_(t_gil_count) {
  // With the count at zero, a nested AcquireGil really takes the lock and decref_later queues. A
  // depth of 2 becomes 0 here and 2 again in the destructor.
  t_gil_count = 0;
  saved_ = PyEval_SaveThread();
}

ReleaseGil::~ReleaseGil() {
  exit_guard::before_retake();
  PyEval_RestoreThread(saved_);
  exit_guard::after_retake();
  t_gil_count = depth_;
}

void decref_later(PyObject* o) {
  if (o == nullptr) return;
  if (t_gil_count > 0) {
    Py_DECREF(o);
    return;
  }
  std::lock_guard lock(g_pending_mutex);
  g_pending.push_back(o);
  g_any_pending.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() {
  // The flag spares the mutex when nothing is queued.
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    // The queue is swapped out and the mutex released before the drops, because a drop can run
    // finalizers whose code may reach this queue again.
    std::lock_guard lock(g_pending_mutex);
    pending.swap(g_pending);
    g_any_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : pending) Py_DECREF(o);
}

Ref str(std::string_view text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref readable_text(std::string_view text) {
  return Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

Ref file_name(std::string_view bytes) {
  return Ref::check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // The view points into a buffer the str object owns, so it is valid no longer than `s` is.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw_error_already_set();
  return {p, static_cast<std::size_t>(n)};
}

std::string type_name(PyObject* o) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(name, &n);
  std::string out = p ? std::string(p, static_cast<std::size_t>(n)) : "<failed to extract type name>";
  if (!p) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

Ref import(const char* name) { return Ref::check(PyImport_ImportModule(name)); }

void add_note(PyObject* exception, const std::string& note) {
  PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "backslashreplace");
  if (text == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* r = PyObject_CallMethod(exception, "add_note", "O", text);
  Py_DECREF(text);
  if (r == nullptr) {
    PyErr_Clear();
    return;
  }
  Py_DECREF(r);
}

void set_error(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  // The conversion's own error stays set, so the caller still has an exception pending.
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

const char* kept_text(std::string text) {
  static std::mutex m;
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid, even for short strings stored inside the object.
  static std::deque<std::string> kept;
  std::lock_guard lock(m);
  return kept.emplace_back(std::move(text)).c_str();
}

}  // namespace quorvel::py
