// A thin C++ layer over the CPython limited API: owned references, the
// interpreter-lock bookkeeping, and the C++ exception that carries a pending
// Python error up to the entry point that returns it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::py {

// A Python error is set; the entry point returns its error marker.
struct ErrorAlreadySet {};

[[noreturn]] inline void throw_error_already_set() { throw ErrorAlreadySet{}; }

// Drops the pending error when it is an ordinary failure (an `Exception`) of
// Python code the caller ran and can do without. Anything else, such as the
// KeyboardInterrupt or SystemExit of a signal handler that ran inside that
// code, is not the caller's to drop: it stays set and is thrown on.
void drop_failure();

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Steals `o`; a null `o` means a Python error is set and is thrown.
  static Ref check(PyObject* o) {
    if (o == nullptr) throw_error_already_set();
    return Ref(o);
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Calling-thread bookkeeping of the interpreter lock: a count of the entry
// points (and lock acquisitions) active on this thread that hold it.
bool gil_held();
class GilHeldScope {
 public:
  GilHeldScope();
  ~GilHeldScope();
};

// Takes the interpreter lock if this thread does not hold it. A thread
// Python does not know is refused once the interpreter is exiting: check
// `held()` before touching Python there.
class AcquireGil {
 public:
  AcquireGil();
  ~AcquireGil();
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;
  bool held() const { return !refused_; }

 private:
  bool acquired_ = false;
  bool foreign_ = false;
  bool refused_ = false;
  PyGILState_STATE state_{};
};

// Releases the interpreter lock for the scope.
class ReleaseGil {
 public:
  ReleaseGil();
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
};

// Drops a reference from any thread: at once under the lock, otherwise at the
// next entry point.
void decref_later(PyObject* o);
void apply_deferred_decrefs();

// A reference that may be dropped on a thread without the lock.
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(Ref r) : o_(r.release()) {}
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  SharedRef(SharedRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  SharedRef& operator=(SharedRef&& other) noexcept {
    reset();
    o_ = std::exchange(other.o_, nullptr);
    return *this;
  }
  ~SharedRef() { reset(); }
  void reset() {
    if (o_ != nullptr) decref_later(std::exchange(o_, nullptr));
  }
  PyObject* get() const { return o_; }

 private:
  PyObject* o_ = nullptr;
};

// str helpers.
Ref str(std::string_view text);
// Text for a reader (a message, a repr): bytes that are not UTF-8 (a file
// name from a guest, say) are shown as \xNN escapes instead of failing the
// conversion, so an error or a repr never turns into a UnicodeDecodeError.
Ref readable_text(std::string_view text);
// A file name as Python spells file names: bytes that are not UTF-8 become
// lone surrogates, which the os module turns back into the same bytes.
Ref file_name(std::string_view bytes);
// The UTF-8 text of a str (the interpreter's error for a lone surrogate).
std::string_view utf8(PyObject* s);
// The name of an object's type, or "<failed to extract type name>".
std::string type_name(PyObject* o);
// Imports a module by name.
Ref import(const char* name);

// A copy of `text` kept for the process: method tables and signatures point into it.
const char* kept_text(std::string text);
// Adds a note to an exception through add_note; failures are ignored.
void add_note(PyObject* exception, const std::string& note);
// Raises `type(message)`.
void set_error(PyObject* type, const std::string& message);

}  // namespace quorvel::py
