// Converting operation results into Python objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bindings/python/frame/classes.hpp"
#include "bindings/python/frame/errors.hpp"
#include "bindings/python/frame/py.hpp"
#include "domain/result.hpp"

namespace quorvel::py {

// A Python None.
struct NoneValue {};

// Declared ahead of list_from because the two call each other: for a std::string element,
// argument-dependent lookup would not search this namespace.
template <class T>
Ref to_python(T&& value);

// Specialised with `static Ref convert(T)` for a value that becomes another
// class's object (a record the binding wraps in a handle of its own).
template <class T>
struct PythonForm;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Moves each element out, so the source vector keeps only moved-from elements. The first element
// that fails to convert throws, and no list is returned.
template <class V>
Ref list_from(V&& items) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (auto& item : items) {
    Ref converted = to_python(std::move(item));
    PyList_SetItem(list.get(), i++, converted.release());  // steals
  }
  return list;
}

}  // namespace detail

// Picks one branch at compile time from T without its reference and const. A non-const lvalue is
// moved from as well, so a caller's Ref or vector should not be used afterwards. Containers
// convert their contents by recursion: a vector of optional ints {1, empty} becomes [1, None].
template <class T>
Ref to_python(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Ref>) {
    return std::move(value);
  } else if constexpr (std::is_same_v<V, NoneValue> || std::is_same_v<V, Unit> || std::is_same_v<V, std::monostate>) {
    return Ref::borrow(Py_None);
  } else if constexpr (std::is_same_v<V, bool>) {
    // Tested before the integer branches because bool is an integral type too and would become 0
    // or 1 there.
    return Ref::borrow(value ? Py_True : Py_False);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return Ref::check(PyLong_FromLongLong(static_cast<long long>(value)));
  } else if constexpr (std::is_integral_v<V>) {
    return Ref::check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  } else if constexpr (std::is_floating_point_v<V>) {
    return Ref::check(PyFloat_FromDouble(static_cast<double>(value)));
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view> ||
                       std::is_same_v<V, const char*>) {
    // A const char* must not be null, since string_view measures it. A string literal passed
    // directly deduces as an array, which matches no branch.
    return str(std::string_view(value));
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    // Bytes that are not valid UTF-8 become U+FFFD instead of raising, so such a str may not lead
    // back to the same file.
    return Ref::check(PyUnicode_DecodeUTF8(value.native().data(), static_cast<Py_ssize_t>(value.native().size()),
                                           "replace"));
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    Ref dict = Ref::check(PyDict_New());
    for (auto& [k, v] : value) {
      Ref key = str(k), val = str(v);
      if (PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) throw_error_already_set();
    }
    return dict;
  } else if constexpr (detail::is_optional<V>::value) {
    if (!value) return Ref::borrow(Py_None);
    return to_python(std::move(*value));
  } else if constexpr (detail::is_vector<V>::value) {
    return detail::list_from(std::move(value));
  } else if constexpr (is_result<V>::value) {
    if (!value.ok()) {
      // Comes first because the throw carries no error itself. A failed Result inside a vector
      // abandons the whole list.
      errors::to_pyerr(value.error());
      throw_error_already_set();
    }
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Ref::borrow(Py_None);
    } else {
      return to_python(std::move(value).value());
    }
  } else if constexpr (has_class<V>::value) {
    // Ahead of PythonForm, so a type that has both is wrapped in its own class.
    return wrap<V>(std::move(value));
  } else if constexpr (requires { PythonForm<V>::convert(std::move(value)); }) {
    return PythonForm<V>::convert(std::move(value));
  } else {
    static_assert(sizeof(V) == 0, "no Python form for this type");
  }
}

// Raises the error of a failed Result as its exception.
[[noreturn]] inline void raise(const Error& error) {
  errors::to_pyerr(error);
  throw_error_already_set();
}

// A dict from a record's JSON text, through the interpreter's json module.
// `require_dict`: refuse a result that is not a dict.
Ref dict_from_json(std::string_view json_text, bool require_dict);

}  // namespace quorvel::py

namespace quorvel::py {

// A dict built key by key, in insertion order.
class DictBuilder {
 public:
  DictBuilder() : dict_(Ref::check(PyDict_New())) {}
  template <class T>
  DictBuilder& set(const char* key, T&& value) {
    // Converted before the dict is touched, so a failed conversion leaves it unchanged. Setting a
    // key again replaces its value but keeps its first position.
    Ref v = to_python(std::forward<T>(value));
    if (PyDict_SetItemString(dict_.get(), key, v.get()) < 0) throw_error_already_set();
    return *this;
  }
  // Moves the dict out, so no set may follow.
  Ref take() { return std::move(dict_); }

 private:
  Ref dict_;
};

}  // namespace quorvel::py
