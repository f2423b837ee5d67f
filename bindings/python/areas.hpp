// What each area source of the module publishes: its class objects and
// module functions, in the order module_exec adds them.
#pragma once

#include "bindings/python/frame/py.hpp"

namespace quorvel::bindings {

// core
extern PyMethodDef core_version_def;

// region
PyTypeObject* type_object_for_Region();

}  // namespace quorvel::bindings
