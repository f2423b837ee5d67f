// Generic entry points for the members most classes have: getters, methods
// without parameters and text slots that read the held value.
#pragma once

#include <functional>

#include "bindings/python/frame/call.hpp"

namespace quorvel::py {

// The ClassSpec of a class holding a T: its name, docstring, size and deallocation.
template <class T>
ClassSpec spec_for(const char* name, const char* doc) {
  return ClassSpec{name, doc, sizeof(Instance<T>), dealloc_instance<T>, {}, {}, {}};
}

// The repr and str slots from their entry points.
inline PyType_Slot repr_of(PyObject* (*f)(PyObject*)) { return {Py_tp_repr, reinterpret_cast<void*>(f)}; }
inline PyType_Slot str_of(PyObject* (*f)(PyObject*)) { return {Py_tp_str, reinterpret_cast<void*>(f)}; }

// __iter__ / __aiter__ of an iterator: the object itself.
inline PyObject* return_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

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

namespace detail {

// The class a member pointer reads from.
template <class M>
struct member_owner;
template <class V, class T>
struct member_owner<V T::*> {
  using type = T;
};

}  // namespace detail

// Getter: a copy of the member `Member` (`&T::field`, or `&T::accessor` for an
// accessor without parameters) of the held T, converted as any result is.
template <auto Member>
PyObject* field(PyObject* self, void*) {
  using T = typename detail::member_owner<decltype(Member)>::type;
  static_assert(has_class<T>::value, "the member's own class is not a module class: read it with py::getter");
  return call_self<T>(self, [](T& v) { return std::invoke(Member, v); });
}

// Method without parameters: `Read(T&)`'s result.
template <class T, auto Read>
PyObject* method0(PyObject* self, PyObject*) {
  return call_self<T>(self, Read);
}

// str / repr slot: `Read(T&)`'s text.
template <class T, auto Read>
PyObject* text_slot(PyObject* self) {
  return call_self<T>(self, [](T& v) { return readable_text(Read(v)); });
}

// repr slot through the value's own repr() (bytes that are not UTF-8 escaped).
template <class T>
PyObject* repr_slot(PyObject* self) {
  return call_self<T>(self, [](T& v) { return readable_text(v.repr()); });
}

}  // namespace quorvel::py
