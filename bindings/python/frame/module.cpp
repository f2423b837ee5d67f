/*
 * Adds objects to a module and keeps its `__all__` list in step, creating the list at the first
 * name. publish_function builds the built-in object and hands it to publish, which does both
 * steps.
 */
#include "bindings/python/frame/module.hpp"

namespace quorvel::py {

void publish(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) throw_error_already_set();
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw_error_already_set();
    }
  }
  // PyModule_AddObjectRef takes its own reference, so the one from PyList_New is still owned here.
  Ref all_ref = Ref::steal(all);
  if (PyModule_AddObjectRef(module, name, value) < 0) throw_error_already_set();
  Ref text = str(name);
  if (PyList_Append(all, text.get()) < 0) throw_error_already_set();
}

void publish_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  Ref fn = Ref::check(PyCFunction_NewEx(def, module, module_name.get()));
  publish(module, def->ml_name, fn.get());
}

}  // namespace quorvel::py
