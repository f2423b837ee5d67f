/*
 * Converts a Python argument that may take one of two forms into the matching C++ type. Each
 * `Extract::from` names two payload types in order; `extract_enum` tries them through
 * `try_variant` and returns on the first success. A refused attempt comes back as text with
 * Python's error indicator cleared, so the second attempt starts without a pending error. When
 * both refuse, the two texts are joined into a single TypeError.
 */
#include "bindings/python/frame/arg_enums.hpp"

#include <optional>

namespace quorvel::py {
namespace {

// "TypeName: message", then ", caused by ..." for each cause in the chain.
std::string describe_with_causes(PyObject* exception) {
  // Follows explicit causes only (`raise ... from ...`), not the exceptions that merely happened
  // to be in progress.
  std::string out;
  Ref current = Ref::borrow(exception);
  bool first = true;
  while (current) {
    if (!first) out += ", caused by ";
    first = false;
    out += type_name(current.get());
    out += ": ";
    Ref text = Ref::steal(PyObject_Str(current.get()));
    if (text) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
      if (p) out.append(p, static_cast<std::size_t>(n));
    }
    // A failing `__str__` leaves just the type name and colon for that link. Its error is dropped
    // here so that it does not stay pending over the calls that follow.
    if (PyErr_Occurred() != nullptr) drop_failure();
    PyObject* cause = PyException_GetCause(current.get());  // new reference or null
    current = Ref::steal(cause);
  }
  return out;
}

// Tries one variant. On failure returns the description of the error that
// "failed to extract field {Enum}::{Variant}.0" wraps.
template <class Payload, class Make>
std::optional<std::string> try_variant(PyObject* o, const char* enum_name, const char* variant, Make make,
                                       std::optional<Payload>& slot) {
  try {
    // The result is the reverse of the usual: nullopt means success, with the value in `slot`, and
    // a string means refusal.
    slot.emplace(Extract<Payload>::from(o));
    (void)make;
    return std::nullopt;
  } catch (const ErrorAlreadySet&) {
    // Only a refusal of the value is this variant's to describe; an
    // interruption raised while converting it (a signal handler's) goes on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching also clears the indicator. Normalizing is needed because the value may not be an
    // exception object yet, and reading its cause requires one.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref inner = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string text = std::string("TypeError: failed to extract field ") + enum_name + "::" + variant + ".0";
    if (inner) text += ", caused by " + describe_with_causes(inner.get());
    return text;
  }
}

template <class A, class B, class Out>
Out extract_enum(PyObject* o, const char* enum_name, const char* first, const char* second) {
  std::optional<A> a;
  auto first_error = try_variant<A>(o, enum_name, first, 0, a);
  if (!first_error) return Out{std::move(*a)};
  std::optional<B> b;
  auto second_error = try_variant<B>(o, enum_name, second, 0, b);
  if (!second_error) return Out{std::move(*b)};
  // For a Command the text starts "failed to extract enum Command ('Argv | One')", followed by one
  // line for each variant with its own reason.
  std::string message = std::string("failed to extract enum ") + enum_name + " ('" + first + " | " + second + "')";
  message += std::string("\n- variant ") + first + " (" + first + "): " + *first_error;
  message += std::string("\n- variant ") + second + " (" + second + "): " + *second_error;
  set_error(PyExc_TypeError, message);
  throw_error_already_set();
}

}  // namespace

Command Extract<Command>::from(PyObject* o) {
  return extract_enum<std::vector<std::string>, std::string, Command>(o, "Command", "Argv", "One");
}

ShellArg Extract<ShellArg>::from(PyObject* o) {
  return extract_enum<bool, std::string, ShellArg>(o, "ShellArg", "Flag", "Named");
}

Principal Extract<Principal>::from(PyObject* o) {
  return extract_enum<std::uint32_t, std::string, Principal>(o, "Principal", "Id", "Name");
}

// The order matters here: a Python bool also converts to a float, so with `double` first True
// could be taken as 1.0 seconds instead of a flag.
WaitForTerminated Extract<WaitForTerminated>::from(PyObject* o) {
  return extract_enum<bool, double, WaitForTerminated>(o, "WaitForTerminated", "Flag", "Seconds");
}

}  // namespace quorvel::py
