// The hooks group: the two hook-timeout classes, BuildHookTimeout for the
// image-build hooks and RunHookTimeout for the VM hooks. They are distinct
// classes on purpose: an argument that wants one refuses the other.
#include <cstdint>
#include <string>

#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"

namespace quorvel::bindings {
namespace {

// Sets an int class attribute on a freshly created class; null on failure.
PyTypeObject* with_max_secs(PyTypeObject* type, std::uint32_t max_secs) {
  if (type == nullptr) return nullptr;
  PyObject* value = PyLong_FromUnsignedLong(max_secs);
  if (value == nullptr || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "MAX_SECS", value) < 0) {
    Py_XDECREF(value);
    Py_DECREF(type);
    return nullptr;
  }
  Py_DECREF(value);
  return type;
}

// ---- BuildHookTimeout -----------------------------------------------------------

PyObject* build_repr(PyObject* self) {
  return py::call_self<BuildHookTimeout>(
      self, [](BuildHookTimeout& t) { return "BuildHookTimeout(" + std::to_string(t.seconds()) + ")"; });
}

// ---- RunHookTimeout -------------------------------------------------------------

PyObject* run_repr(PyObject* self) {
  return py::call_self<RunHookTimeout>(
      self, [](RunHookTimeout& t) { return "RunHookTimeout(" + std::to_string(t.seconds()) + ")"; });
}

PyObject* run_str(PyObject* self) {
  return py::call_self<RunHookTimeout>(self, [](RunHookTimeout& t) { return std::to_string(t.seconds()) + "s"; });
}

}  // namespace

PyTypeObject* create_BuildHookTimeout() {
  auto spec = py::constructible_spec_for<BuildHookTimeout, "BuildHookTimeout(seconds)",
                                         [](std::uint32_t seconds) { return BuildHookTimeout::create(seconds); }>(
      "A timeout for the `ready` or `validate` image-build hook");
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(build_repr)},
  };
  return with_max_secs(py::create_type(std::move(spec)), BuildHookTimeout::kRange.upper);
}

PyTypeObject* create_RunHookTimeout() {
  auto spec = py::constructible_spec_for<RunHookTimeout, "RunHookTimeout(seconds)",
                                         [](std::uint32_t seconds) { return RunHookTimeout::create(seconds); }>(
      "A timeout for the `run`, `resume`, `suspend` or `terminate` hook of an image build.");
  spec.getters = {
      {"seconds", py::field<&RunHookTimeout::seconds>, nullptr, "The timeout in whole seconds.", nullptr},
  };
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(run_repr)},
      {Py_tp_str, reinterpret_cast<void*>(run_str)},
  };
  return with_max_secs(py::create_type(std::move(spec)), RunHookTimeout::kRange.upper);
}

}  // namespace quorvel::bindings

