// The module `quorvel`: its definition, and the one execution step that
// publishes the classes and functions of every area in a fixed order.
#include <deque>
#include <string_view>
#include <vector>

#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/entry.hpp"
#include "bindings/python/frame/errors.hpp"
#include "bindings/python/frame/interpreter_exit.hpp"
#include "bindings/python/frame/interruptible_wait.hpp"
#include "bindings/python/frame/method_check.hpp"
#include "bindings/python/frame/module.hpp"
#include "domain/error.hpp"

namespace quorvel::bindings {
namespace {

constexpr const char* kVersion = "1.1.1";

// The groups in publication order; within a group its classes, then its
// functions, each in the order of its list.
constexpr const char* kGroups[] = {"agents",    "control", "core",   "cost",    "exec",  "hooks",
                                   "keepalive", "names",   "preflight", "process", "provision", "region",
                                   "sandbox",   "serve",   "session", "sync"};

struct ClassRow {
  std::string_view group;
  const char* name;
  PyTypeObject* (*create)();
  bool published;
};
#define QUORVEL_CLASS_ROW(group, T, Name, published) {#group, #Name, &py::ClassOf<T>::create, published},
const ClassRow kClasses[] = {QUORVEL_CLASSES(QUORVEL_CLASS_ROW)};
#undef QUORVEL_CLASS_ROW

struct FunctionRow {
  std::string_view group;
  std::vector<PyMethodDef> (*table)();
};
#define QUORVEL_FUNCTION_ROW(group) {#group, &group##_functions},
const FunctionRow kFunctions[] = {QUORVEL_FUNCTION_GROUPS(QUORVEL_FUNCTION_ROW)};
#undef QUORVEL_FUNCTION_ROW

// A group's function table, kept for the process (the functions point into it).
const std::vector<PyMethodDef>& kept_table(std::vector<PyMethodDef> (*table)()) {
  static std::deque<std::vector<PyMethodDef>> kept;
  return kept.emplace_back(table());
}

int module_exec(PyObject* module) {
  return py::entry([&]() -> int {
    if (module == nullptr) return -1;
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
      return -1;
    }
    py::install_exit_guard();
    py::learn_signal_thread();
    // Every class is created now, the hidden ones too, so every method table
    // is checked against its signatures at import.
    for (const ClassRow& c : kClasses)
      if (c.create() == nullptr) return -1;
    for (std::string_view group : kGroups) {
      for (const ClassRow& c : kClasses)
        if (c.published && c.group == group) py::publish(module, c.name, reinterpret_cast<PyObject*>(c.create()));
      for (const FunctionRow& f : kFunctions) {
        if (f.group != group) continue;
        const std::vector<PyMethodDef>& table = kept_table(f.table);
        py::check_method_table(nullptr, table);
        for (const PyMethodDef& def : table) py::publish_function(module, const_cast<PyMethodDef*>(&def));
        py::check_function_binding(module, table);
      }
    }
    py::Ref version = py::str(kVersion);
    py::publish(module, "__version__", version.get());
    py::Ref base = py::errors::base_exception_type();
    py::publish(module, "ZarizovError", base.get());
    for (int k = 0; k < kErrorKindCount; ++k) {
      py::Ref type = py::errors::exception_type_for_kind(static_cast<ErrorKind>(k));
      py::Ref name = py::Ref::check(PyObject_GetAttrString(type.get(), "__name__"));
      py::publish(module, std::string(py::utf8(name.get())).c_str(), type.get());
    }
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "quorvel",
    "The DazodUVe client, as Python sees it.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvel::bindings

PyMODINIT_FUNC PyInit_quorvel(void) { return PyModuleDef_Init(&quorvel::bindings::g_module); }
