// Heap types of module "quorvel" that each hold one C++ value.
#pragma once

#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

// Specialised per class (QUORVEL_PY_CLASS): its name, and its class object,
// created on first use and kept for the process.
template <class T>
struct ClassOf;

template <class T, class = void>
struct has_class : std::false_type {};
template <class T>
struct has_class<T, std::void_t<decltype(ClassOf<T>::type())>> : std::true_type {};

template <class T>
struct Instance {
  PyObject ob_base;
  T value;
};

// Drops the held value, then frees the instance through the type's free slot.
template <class T>
void dealloc_instance(PyObject* self) {
  GilHeldScope held;
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

struct ClassSpec {
  const char* name;  // the class name; the type's qualified name is "quorvel." + name
  const char* doc;
  int basicsize;
  destructor dealloc;
  std::vector<PyMethodDef> methods{};
  std::vector<PyGetSetDef> getters{};
  std::vector<PyType_Slot> slots{};  // extra slots: repr, str, hash, richcompare, init ...
  bool constructible = false;
  // Its `Py_tp_new`, for a class Python may call (frame/construct.hpp).
  newfunc construct = nullptr;
  // Whether the docstrings begin with text signatures, checked against the
  // entry points' Signatures when the type is created.
  bool signed_docs = true;
};

// Creates the type. On failure the Python error is set and null returned.
PyTypeObject* create_type(ClassSpec spec);

// The type `Create` makes, created on first use and kept for the process
// (null, with the Python error set, while creation fails).
template <PyTypeObject* (*Create)()>
PyTypeObject* created_once() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = Create();
  return type;
}

// The class object from `create` (which creates it on first use and keeps
// it). Outside the import a creation failure goes to the unraisable hook and
// becomes a Panic.
PyTypeObject* type_object_or_panic(PyTypeObject* (*create)(), const char* name);

// Declares the class whose instances hold a T, named `NAME`, whose class
// object `MAKE()` builds (null with the Python error set on failure):
// `create()` builds it once (null while that fails), `type()` is that class
// object or a Panic.
#define QUORVEL_PY_CLASS(T, NAME, MAKE)                                                  \
  template <>                                                                            \
  struct ClassOf<T> {                                                                    \
    static const char* name() { return NAME; }                                           \
    static PyTypeObject* create() { return created_once<&MAKE>(); }                      \
    static PyTypeObject* type() { return type_object_or_panic(&ClassOf::create, NAME); } \
  };

// A new instance of T's class holding `value`.
template <class T>
Ref wrap(T value) {
  PyTypeObject* type = ClassOf<T>::type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) throw_error_already_set();  // `value` is dropped on the way out
  new (&reinterpret_cast<Instance<T>*>(self)->value) T(std::move(value));
  return Ref::steal(self);
}

// True when `o` is an instance of T's class (or of a subclass).
template <class T>
bool is_instance(PyObject* o) {
  return PyObject_TypeCheck(o, ClassOf<T>::type());
}

// The value held by an instance already checked to be of T's class.
template <class T>
T& value_of(PyObject* o) {
  return reinterpret_cast<Instance<T>*>(o)->value;
}

}  // namespace quorvel::py
