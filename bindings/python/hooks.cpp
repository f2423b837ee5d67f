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

const py::Signature kBuildNew{nullptr, "BuildHookTimeout", {"seconds"}};
PyObject* build_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return py::construct(kBuildNew, args, kwargs,
                       [](std::uint32_t seconds) { return BuildHookTimeout::create(seconds); });
}

PyObject* build_repr(PyObject* self) {
  return py::call_self<BuildHookTimeout>(
      self, [](BuildHookTimeout& t) { return "BuildHookTimeout(" + std::to_string(t.seconds()) + ")"; });
}

// ---- RunHookTimeout -------------------------------------------------------------

const py::Signature kRunNew{nullptr, "RunHookTimeout", {"seconds"}};
PyObject* run_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return py::construct(kRunNew, args, kwargs, [](std::uint32_t seconds) { return RunHookTimeout::create(seconds); });
}

PyObject* run_repr(PyObject* self) {
  return py::call_self<RunHookTimeout>(
      self, [](RunHookTimeout& t) { return "RunHookTimeout(" + std::to_string(t.seconds()) + ")"; });
}

PyObject* run_str(PyObject* self) {
  return py::call_self<RunHookTimeout>(self, [](RunHookTimeout& t) { return std::to_string(t.seconds()) + "s"; });
}

}  // namespace

PyTypeObject* create_BuildHookTimeout() {
  py::ClassSpec spec{"BuildHookTimeout",
                     "BuildHookTimeout(seconds)\n--\n\n"
                     "A timeout for the `ready` or `validate` image-build hook",
                     sizeof(py::Instance<BuildHookTimeout>), py::dealloc_instance<BuildHookTimeout>, {}, {}, {}};
  spec.constructible = true;
  spec.slots = {
      {Py_tp_new, reinterpret_cast<void*>(build_new)},
      {Py_tp_repr, reinterpret_cast<void*>(build_repr)},
  };
  return with_max_secs(py::create_type(std::move(spec)), BuildHookTimeout::kRange.upper);
}

PyTypeObject* create_RunHookTimeout() {
  py::ClassSpec spec{"RunHookTimeout",
                     "RunHookTimeout(seconds)\n--\n\n"
                     "A timeout for the `run`, `resume`, `suspend` or `terminate` hook of an image build.",
                     sizeof(py::Instance<RunHookTimeout>), py::dealloc_instance<RunHookTimeout>, {}, {}, {}};
  spec.constructible = true;
  spec.getters = {
      {"seconds", py::field<&RunHookTimeout::seconds>, nullptr, "The timeout in whole seconds.", nullptr},
  };
  spec.slots = {
      {Py_tp_new, reinterpret_cast<void*>(run_new)},
      {Py_tp_repr, reinterpret_cast<void*>(run_repr)},
      {Py_tp_str, reinterpret_cast<void*>(run_str)},
  };
  return with_max_secs(py::create_type(std::move(spec)), RunHookTimeout::kRange.upper);
}

}  // namespace quorvel::bindings

