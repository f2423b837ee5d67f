// Constructors: the `Py_tp_new` slot of a class that Python may call.
//
//   const py::Signature kNew{"RunHookTimeout", "__new__", {"seconds"}};
//   PyObject* run_hook_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
//     return py::construct(kNew, args, kwargs, [](std::uint32_t s) { return RunHookTimeout::create(s); });
//   }
//
// The lambda takes the converted parameters like any call (frame/call.hpp)
// and returns the new instance's value (or a Result, or an rt::Task of one,
// run with the interpreter lock released); the instance is created of the
// value's class. The classes are final, so that is the class called.
#pragma once

#include <vector>

#include "bindings/python/frame/call.hpp"

namespace quorvel::py {

// The positional tuple and keyword dict of a constructor call, laid out as a
// fast call: positional values, then the keyword values, with their names.
class ConstructorArgs {
 public:
  ConstructorArgs(PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) values_.push_back(PyTuple_GetItem(args, i));
    nargs_ = nargs;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
      kwnames_ = Ref::check(PyTuple_New(PyDict_Size(kwargs)));
      PyObject *key = nullptr, *value = nullptr;
      Py_ssize_t pos = 0, k = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SetItem(kwnames_.get(), k++, key);  // steals
        values_.push_back(value);
      }
    }
  }
  PyObject* const* values() const { return values_.data(); }
  Py_ssize_t nargs() const { return nargs_; }
  PyObject* kwnames() const { return kwnames_.get(); }

 private:
  std::vector<PyObject*> values_;  // borrowed from the tuple and the dict
  Py_ssize_t nargs_ = 0;
  Ref kwnames_;
};

template <class F>
PyObject* construct(const Signature& sig, PyObject* args, PyObject* kwargs, F f) {
  std::optional<ConstructorArgs> flat;
  PyObject* failed = entry([&]() -> Ref {
    flat.emplace(args, kwargs);
    return Ref::borrow(Py_None);
  });
  if (failed == nullptr) return nullptr;
  Py_DECREF(failed);
  return call(sig, flat->values(), flat->nargs(), flat->kwnames(), f);
}

}  // namespace quorvel::py
