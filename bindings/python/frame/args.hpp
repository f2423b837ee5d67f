// Binding Python arguments to parameters and converting them to C++ values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bindings/python/frame/classes.hpp"
#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

// The parameters of one callable, as its text signature shows them.
class Signature {
 public:
  // `keyword_only_from`: index of the first parameter after `*` (-1: none).
  Signature(const char* class_name, const char* name, std::initializer_list<const char*> params,
            int keyword_only_from = -1);
  // From a text signature, "name(a, b=None, *, c=0)": the name, the
  // parameter names in order and the place of the `*`.
  Signature(const char* class_name, std::string_view text_signature);
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  ~Signature();
  // Index of the first keyword-only parameter; the parameter count when none.
  const char* name() const { return name_; }
  const char* class_name() const { return class_name_; }
  // "Class.name()" or "name()".
  const std::string& display() const { return display_; }
  const std::vector<const char*>& params() const { return params_; }
  std::size_t positional() const { return positional_; }

  // Every Signature alive in this module, for the check of the method tables.
  static std::vector<const Signature*> all();

  // Binds the call's values to the parameters: out[i] is the value of
  // parameter i (borrowed) or null when absent. A call of the wrong shape
  // raises TypeError. `required[i]` says whether parameter i must be given.
  void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const bool* required,
            PyObject** out) const;

 private:
  const char* class_name_;
  const char* name_;
  std::vector<const char*> params_;
  std::size_t positional_;
  std::string display_;
};

// The parameters a text signature ("name(a, b=None, *, c=0)") shows: its
// name, the names in order and the index of the first keyword-only one (the
// count when there is no `*`). None when the text is not of that form.
struct TextSignature {
  std::string name;
  std::vector<std::string> params;
  std::size_t positional = 0;
};
std::optional<TextSignature> parse_text_signature(std::string_view text);

// A parameter with a computed default: absent gives nullopt, while a given
// None is converted like any value (and so refused by most kinds).
template <class T>
struct Defaulted {
  std::optional<T> value;
  T value_or(T fallback) && { return value ? std::move(*value) : std::move(fallback); }
};

// Raises TypeError "'{type}' object is not an instance of '{expected}'".
[[noreturn]] void throw_not_instance(PyObject* o, const char* expected);

// Conversion of one value; throws ErrorAlreadySet with the Python error set.
template <class T, class = void>
struct Extract;

template <>
struct Extract<std::string> {
  static std::string from(PyObject* o);
};
template <>
struct Extract<bool> {
  static bool from(PyObject* o);
};
template <>
struct Extract<std::uint16_t> {
  static std::uint16_t from(PyObject* o);
};
template <>
struct Extract<std::uint32_t> {
  static std::uint32_t from(PyObject* o);
};
template <>
struct Extract<std::uint64_t> {
  static std::uint64_t from(PyObject* o);
};
template <>
struct Extract<double> {
  static double from(PyObject* o);
};
// A path: a str or an os.PathLike whose fspath is a str.
template <>
struct Extract<std::filesystem::path> {
  static std::filesystem::path from(PyObject* o);
};
template <>
struct Extract<std::vector<std::string>> {
  static std::vector<std::string> from(PyObject* o);
};
// Binary content: bytes, bytearray, or a sequence of ints in 0..=255.
template <>
struct Extract<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> from(PyObject* o);
};
// A bytes object, kept.
struct Bytes {
  Ref object;
};
template <>
struct Extract<Bytes> {
  static Bytes from(PyObject* o);
};
template <>
struct Extract<std::unordered_map<std::string, std::string>> {
  static std::unordered_map<std::string, std::string> from(PyObject* o);
};
// Ordered by key, byte-wise.
template <>
struct Extract<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> from(PyObject* o);
};
// Any object, passed through.
template <>
struct Extract<Ref> {
  static Ref from(PyObject* o) { return Ref::borrow(o); }
};

// A value of one of the module's classes: a copy of the instance's value.
template <class T>
struct Extract<T, std::enable_if_t<has_class<T>::value>> {
  static T from(PyObject* o) {
    if (!is_instance<T>(o)) throw_not_instance(o, class_name());
    return value_of<T>(o);
  }
  static const char* class_name() { return ClassOf<T>::name(); }
};

// A list of module-class values (any sequence but a str).
template <class T>
struct Extract<std::vector<T>, std::enable_if_t<has_class<T>::value>> {
  static std::vector<T> from(PyObject* o);
};

// Shared parts of the list kinds: refuses a str and a non-sequence, then
// calls `each` for every item in order.
void for_each_sequence_item(PyObject* o, void (*each)(PyObject* item, void* ctx), void* ctx);

template <class T>
std::vector<T> Extract<std::vector<T>, std::enable_if_t<has_class<T>::value>>::from(PyObject* o) {
  std::vector<T> out;
  for_each_sequence_item(
      o, [](PyObject* item, void* ctx) { static_cast<std::vector<T>*>(ctx)->push_back(Extract<T>::from(item)); },
      &out);
  return out;
}

// Converts parameter `name`, adding the note "while processing '{name}'" to a refusal.
template <class T>
T extract_param(PyObject* o, const char* name);

void note_current_error(const char* param);

template <class T>
T extract_param(PyObject* o, const char* name) {
  try {
    return Extract<T>::from(o);
  } catch (const ErrorAlreadySet&) {
    note_current_error(name);
    throw;
  }
}

// Parameter kinds by C++ type: T is required, std::optional<T> treats None as
// absent, Defaulted<T> takes its default only when absent.
template <class T>
struct ParamKind {
  static constexpr bool required = true;
  static T from(PyObject* o, const char* name) { return extract_param<T>(o, name); }
};
template <class T>
struct ParamKind<std::optional<T>> {
  static constexpr bool required = false;
  static std::optional<T> from(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return extract_param<T>(o, name);
  }
};
template <class T>
struct ParamKind<Defaulted<T>> {
  static constexpr bool required = false;
  static Defaulted<T> from(PyObject* o, const char* name) {
    if (o == nullptr) return {};
    return {extract_param<T>(o, name)};
  }
};

// The parameters one C++ parameter of an operation takes: one, of its kind
// above; a keyword group (frame/keywords.hpp) takes one per field.
template <class T>
struct ParamSlots {
  static constexpr std::size_t width = 1;
  static constexpr bool required(std::size_t) { return ParamKind<T>::required; }
  static T from(PyObject* const* objects, const char* const* names) {
    return ParamKind<T>::from(objects[0], names[0]);
  }
};

}  // namespace quorvel::py
