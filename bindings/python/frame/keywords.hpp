// A run of keyword parameters bound into one struct. An operation that takes
// a dozen optional keywords takes them as one value with named fields, not as
// a dozen positional parameters where two swapped flags would still compile;
// the group's text is written once and joined into each text signature that
// shows it.
//
//   using StartArgs = py::KeywordsOf<session::StartKeywords,
//       "shell=False, cwd=None, stdin=False",
//       &StartKeywords::shell, &StartKeywords::cwd, &StartKeywords::open_stdin>;
//   constexpr auto run_op = [](HeldSession& h, Command command, StartArgs k) { ... k.value ... };
//   py::twin<HeldSession, py::join<"run(command, *, ", StartArgs::text, ")">, run_op, py::OnDrop::Abort>(...)
//
// Field i is bound from the i-th parameter of the text; each is optional.
// A field of type std::optional<T> takes the given value or stays empty (None
// and absence alike); a field of any other type is converted from a given
// value and keeps its default for None or absence.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "bindings/python/frame/args.hpp"
#include "bindings/python/frame/signature_text.hpp"

namespace quorvel::py {

template <class S, SignatureText Text, auto... Members>
struct KeywordsOf {
  static_assert(Text.listed_count() == sizeof...(Members), "the keyword text shows another number of parameters "
                                                           "than the group has fields");
  static constexpr auto text = Text;
  S value{};
};

namespace detail {

template <class M>
struct FieldKind {
  static void set(M& field, PyObject* o, const char* name) {
    if (o != nullptr && o != Py_None) field = extract_param<M>(o, name);
  }
};
template <class T>
struct FieldKind<std::optional<T>> {
  static void set(std::optional<T>& field, PyObject* o, const char* name) {
    field = ParamKind<std::optional<T>>::from(o, name);
  }
};

template <class S, class M>
M field_type_of(M S::*);

}  // namespace detail

template <class S, SignatureText Text, auto... Members>
struct ParamSlots<KeywordsOf<S, Text, Members...>> {
  static constexpr std::size_t width = sizeof...(Members);
  static constexpr bool required(std::size_t) { return false; }
  static KeywordsOf<S, Text, Members...> from(PyObject* const* objects, const char* const* names) {
    KeywordsOf<S, Text, Members...> out;
    std::size_t i = 0;
    // In order, so the first refusal is that of the first field shown.
    ((detail::FieldKind<decltype(detail::field_type_of(Members))>::set(out.value.*Members, objects[i], names[i]),
      ++i),
     ...);
    return out;
  }
};

}  // namespace quorvel::py
