// Constructors: the `Py_tp_new` of a class that Python may call, in one
// row as a method is. The class's docstring begins with the constructor's
// text signature, and its Signature comes from that same text:
//
//   auto spec = py::constructible_spec_for<RunHookTimeout, "RunHookTimeout(seconds)",
//                                          [](std::uint32_t s) { return RunHookTimeout::create(s); }>(
//       "What the class is.");
//
// The lambda takes the converted parameters like any call (frame/call.hpp)
// and returns the new instance's value (or a Result, or an rt::Task of one,
// run with the interpreter lock released); the instance is created of the
// value's class. The classes are final, so that is the class called. A text
// signature that shows another number of parameters than the lambda takes
// does not compile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/signature_text.hpp"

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

namespace detail {

template <SignatureText Text, auto Op>
struct Constructor {
  using Params = typename fn_traits<decltype(Op)>::args;
  static_assert(Text.param_count() == param_table<Params>::size,
                "the text signature shows another number of parameters than the constructor takes");
  static const Signature& sig() {
    static const Signature sig(nullptr, Text.view());
    return sig;
  }
  static PyObject* make(PyTypeObject*, PyObject* args, PyObject* kwargs) { return construct(sig(), args, kwargs, Op); }
};

}  // namespace detail

// The ClassSpec of a class holding a T that Python may call: its name from
// the text signature ("Name(a, b=None)"), its docstring "text\n--\n\ndoc",
// and its constructor `Op`.
template <class T, SignatureText Text, auto Op>
ClassSpec constructible_spec_for(std::string_view doc) {
  using C = detail::Constructor<Text, Op>;
  ClassSpec spec = spec_for<T>(C::sig().name(), kept_text(std::string(Text.view()) + "\n--\n\n" + std::string(doc)));
  spec.constructible = true;
  spec.construct = C::make;
  return spec;
}

}  // namespace quorvel::py
