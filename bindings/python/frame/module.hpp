// Publishing names on the module, each also appended to `__all__`.
#pragma once

#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

// Adds `value` under `name` and appends the name to the module's __all__.
void publish(PyObject* module, const char* name, PyObject* value);
// Adds a built-in function bound to the module.
void publish_function(PyObject* module, PyMethodDef* def);

}  // namespace quorvel::py
