/*
 * Turns Error records into Python exceptions and owns the exception classes they use. A class
 * lives in a slot that is filled once, by fill when it is first needed or by adopt_classes from
 * another module, and later lookups read the slot atomically. exception_from_error gets the class
 * from exception_type_for_kind, builds the instance and attaches its attributes, and to_pyerr
 * makes it the current error. The panic class has a slot outside the kind table and is set through
 * raise_panic.
 */
#include "bindings/python/frame/errors.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "domain/panic.hpp"

namespace quorvel::py::errors {
namespace {

struct ClassInfo {
  const char* qualified_name;
  const char* doc;
};

constexpr const char* kBaseName = "quorvel.ZarizovError";
constexpr const char* kBaseDoc =
    "Base of every exception this library raises. Carries `.code`, `.kind`, `.wire_kind`, and `.retryable` so "
    "nothing has to parse a message.";

// Indexed by the numeric value of ErrorKind, so the order here must follow the enum. Entry 0 also
// serves as the fallback for unknown values.
constexpr std::array<ClassInfo, kErrorKindCount> kClasses = {{
    {"quorvel.UnexpectedError", "ERR_UNEXPECTED \u2014 no handler claimed this. A bug in the client, not the platform."},
    {"quorvel.InvalidArgError",
     "ERR_INVALID_ARG \u2014 refused locally, before any AWS call. Every trap closure lands here."},
    {"quorvel.RetryableError", "ERR_RETRYABLE \u2014 transient. Run the identical request again."},
    {"quorvel.CredentialsError", "ERR_CREDENTIALS \u2014 an identity is wrong or absent; waiting will not fix it."},
    {"quorvel.ProtocolError",
     "ERR_PROTOCOL \u2014 the daemon rejected the request on its merits. Read `.wire_kind` to tell a 400 from a 404."},
    {"quorvel.BuildWedgedError",
     "ERR_BUILD_WEDGED \u2014 the image build was never scheduled: the clientToken replay signature."},
    {"quorvel.LaunchDiedError",
     "ERR_LAUNCH_DIED \u2014 the ZarizOV reached a terminal state before RUNNING. Read the message's stateReason."},
    {"quorvel.WindowClosedError",
     "ERR_WINDOW_CLOSED \u2014 the ZarizOV ended before the resume (the suspended window, the maximum duration, or a "
     "terminate), and it can't be resumed; launch a new one. The suspended window ends a VM the idle policy "
     "suspended; an explicit suspend stayed resumable 1283 s into a 60 s window (measured 2026-10-12, us-east-1)."},
    {"quorvel.PlatformError", "ERR_PLATFORM \u2014 a control-plane failure with no more specific class."},
    {"quorvel.TimeoutError", "ERR_TIMEOUT \u2014 a client-side deadline elapsed. The VM and the exec are untouched."},
    {"quorvel.InterruptedError",
     "ERR_INTERRUPTED \u2014 interrupted after launch; teardown ran and any leak is named."},
    {"quorvel.PreconditionError", "ERR_PRECONDITION \u2014 a prerequisite is missing."},
    {"quorvel.ExecFailedError",
     "ERR_EXEC_FAILED \u2014 the sandbox worked and the command in it exited non-zero. The one failure that means "
     "nothing is wrong with the platform."},
}};

// One slot per class: filled once, kept for the process.
struct Slot {
  std::once_flag once;
  // An owned reference that is never released. It is read outside the once guard, so loads and
  // stores go through the atomic builtins.
  PyObject* type = nullptr;
};
Slot g_base;
std::array<Slot, kErrorKindCount> g_kinds;
Slot g_panic;

// Fills a slot. The interpreter lock is released while waiting for the slot's
// guard, so two threads that both need a class cannot deadlock on the lock.
template <class Create>
Ref fill(Slot& slot, Create create) {
  // Once the slot is filled, this load is the whole cost: the interpreter lock stays held and the
  // guard is not touched. Acquire pairs with the release store below, so the class is seen fully
  // built.
  if (PyObject* ready = __atomic_load_n(&slot.type, __ATOMIC_ACQUIRE)) return Ref::borrow(ready);
  PyObject* made = nullptr;
  bool failed = false;
  {
    ReleaseGil unlocked;
    std::call_once(slot.once, [&] {
      AcquireGil locked;
      made = create();
      if (made == nullptr) {
        failed = true;
        return;
      }
      __atomic_store_n(&slot.type, made, __ATOMIC_RELEASE);
    });
  }
  if (failed) {
    // The lock is held again here. The pending Python error is reported and cleared first, because
    // the Panic carries just its own text.
    PyErr_WriteUnraisable(nullptr);
    throw Panic("failed to create an exception class of the quorvel module");
  }
  return Ref::borrow(__atomic_load_n(&slot.type, __ATOMIC_ACQUIRE));
}

}  // namespace

Ref base_exception_type() {
  return fill(g_base, [] { return PyErr_NewExceptionWithDoc(kBaseName, kBaseDoc, PyExc_Exception, nullptr); });
}

Ref exception_type_for_kind(ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value at or past the end of the table would index out of bounds, so it takes entry 0,
  // UnexpectedError.
  if (i >= kClasses.size()) i = 0;
  return fill(g_kinds[i], [i]() -> PyObject* {
    // The base class has to exist before a class can derive from it. This nested fill works on
    // another slot, so it does not re-enter the once guard already being run.
    Ref base = base_exception_type();
    return PyErr_NewExceptionWithDoc(kClasses[i].qualified_name, kClasses[i].doc, base.get(), nullptr);
  });
}

Ref panic_exception_type() {
  return fill(g_panic, [] {
    return PyErr_NewExceptionWithDoc(
        "quorvel.PanicException",
        "A broken invariant inside quorvel. Derives from BaseException, so `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
  });
}

Ref exception_from_error(const Error& error) {
  Ref type = exception_type_for_kind(error.kind());
  Ref message = readable_text(error.message());
  Ref instance = Ref::check(PyObject_CallFunctionObjArgs(type.get(), message.get(), nullptr));
  // Attributes are best effort: if a value could not be made (null) or the assignment fails, the
  // Python error is cleared and the exception goes out without that attribute. This is why the
  // text objects below are taken without a null check.
  auto set = [&](const char* name, PyObject* value) {
    if (value == nullptr || PyObject_SetAttrString(instance.get(), name, value) < 0) PyErr_Clear();
  };
  auto code = error_code_text(error.kind());
  Ref code_text = Ref::steal(PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
  set("code", code_text.get());
  set("kind", code_text.get());
  if (auto wire = error.wire_kind()) {
    auto name = wire_kind_name(*wire);
    Ref wire_text = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    set("wire_kind", wire_text.get());
  } else {
    set("wire_kind", Py_None);
  }
  set("retryable", error.kind() == ErrorKind::Retryable ? Py_True : Py_False);
  return instance;
}

void to_pyerr(const Error& error) {
  AcquireGil locked;
  try {
    Ref instance = exception_from_error(error);
    // The class is read back from the instance, so type and value handed to Python always agree.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  } catch (const ErrorAlreadySet&) {
    // The conversion's own error is what the caller sees.
  }
}

void raise_panic(const std::string& message) {
  try {
    Ref type = panic_exception_type();
    set_error(type.get(), message);
  } catch (...) {
    std::fprintf(stderr, "uncaught panic at ffi boundary\n");
    std::abort();
  }
}

void adopt_classes(PyObject* module) {
  auto adopt = [&](Slot& slot, const char* name) {
    // Shares the once guard with fill, so whichever comes first decides the class: a slot that is
    // already filled is left as it is. If the attribute is absent, the throw leaves the guard
    // unset and a later call can try again.
    std::call_once(slot.once, [&] {
      PyObject* type = PyObject_GetAttrString(module, name);
      if (type == nullptr) throw_error_already_set();
      __atomic_store_n(&slot.type, type, __ATOMIC_RELEASE);
    });
  };
  adopt(g_base, "ZarizovError");
  // Adding 8 skips the prefix "quorvel.", so "quorvel.TimeoutError" is looked up in the module as
  // "TimeoutError".
  for (std::size_t i = 0; i < kClasses.size(); ++i) adopt(g_kinds[i], kClasses[i].qualified_name + 8);
}

}  // namespace quorvel::py::errors
