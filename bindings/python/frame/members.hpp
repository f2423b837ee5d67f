// Generic entry points for the members most classes have: getters, methods
// without parameters and text slots that read the held value.
#pragma once

#include "bindings/python/frame/call.hpp"

namespace quorvel::py {

// A fast-call or no-argument entry point as the PyCFunction a method table holds.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Getter: `Read(T&)`'s result.
template <class T, auto Read>
PyObject* getter(PyObject* self, void*) {
  return call_self<T>(self, Read);
}

// Method without parameters: `Read(T&)`'s result.
template <class T, auto Read>
PyObject* method0(PyObject* self, PyObject*) {
  return call_self<T>(self, Read);
}

// str / repr slot: `Read(T&)`'s text.
template <class T, auto Read>
PyObject* text_slot(PyObject* self) {
  return call_self<T>(self, Read);
}

// repr slot through the value's own repr().
template <class T>
PyObject* repr_slot(PyObject* self) {
  return call_self<T>(self, [](T& v) { return v.repr(); });
}

}  // namespace quorvel::py
