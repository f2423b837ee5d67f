// Method-table rows. One `twin` row declares a blocking method and its
// `_async` twin: both entries, both Signatures (from the one text
// signature), the blocking docstring and the twin's ("The awaitable twin of
// `name`" and its own tail), and what dropping the awaitable (or a Ctrl-C
// during the blocking wait) does to the operation.
//
//   spec.methods = py::rows({
//       py::twin<ExecRef, "wait(timeout=300.0)", wait_op, py::OnDrop::Abort>(
//           "Polls the exec record ...", "; cancelling it is the same as a timeout."),
//       {"text", chunk_text, METH_NOARGS, "text()\n--\n\n..."},
//   });
//
// `Op` is a lambda without captures: for a method `Op(Self&, params...)`,
// for a static method or a module function `Op(params...)`; it returns a value or an rt::Task of one
// (frame/call.hpp). A method without parameters is METH_NOARGS, its twin a
// fast call with none. A text signature that shows another number of
// parameters than `Op` takes does not compile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"

namespace quorvel::py {

// A text signature as a template argument.
template <std::size_t N>
struct SignatureText {
  constexpr SignatureText(const char (&s)[N]) { std::copy_n(s, N, chars); }
  char chars[N];
  std::string_view view() const { return std::string_view(chars, N - 1); }

  // How many parameters "name(a, b=None, *, c=0)" shows (here 3).
  constexpr std::size_t param_count() const {
    std::size_t count = 0, i = 0;
    while (i < N && chars[i] != '(') ++i;
    int depth = 0;
    char quote = 0;
    bool named = false;  // the current piece has a name other than `*` or `/`
    for (++i; i < N; ++i) {
      const char c = chars[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if ((c == ')' && depth > 0) || c == ']' || c == '}') {
        --depth;
      } else if (depth == 0 && (c == ',' || c == ')')) {
        if (named) ++count;
        named = false;
        if (c == ')') break;
      } else if (depth == 0 && !named && c != ' ' && c != '*' && c != '/' && c != '=') {
        named = true;
      }
    }
    return count;
  }
};

// A context manager whose entry answers the object itself: its __enter__,
// and its __aenter__, whose awaitable is named `Qualname` ("Class.__aenter__").
inline PyObject* enter_self(PyObject* self, PyObject*) {
  return entry([&]() -> Ref { return Ref::borrow(self); });
}
template <SignatureText Qualname>
PyObject* aenter_self(PyObject* self, PyObject*) {
  return entry([&]() -> Ref { return ready_coroutine(Ref::borrow(self), "__aenter__", Qualname.chars); });
}

// One or more method-table entries.
class Rows {
 public:
  Rows(const char* name, PyCFunction f, int flags, const char* doc) : defs_{PyMethodDef{name, f, flags, doc}} {}
  explicit Rows(std::vector<PyMethodDef> defs) : defs_(std::move(defs)) {}
  const std::vector<PyMethodDef>& defs() const { return defs_; }

 private:
  std::vector<PyMethodDef> defs_;
};

// The rows of a table, in order.
std::vector<PyMethodDef> rows(std::initializer_list<Rows> rows);

namespace detail {

// "name_async(...)" from "name(...)".
std::string twin_text(std::string_view text);

template <class Self>
const char* class_name_of() {
  if constexpr (std::is_void_v<Self>) {
    return nullptr;
  } else {
    return ClassOf<Self>::name();
  }
}

// What a twin row makes: methods of a class, static methods of a class, or
// functions the module binds to itself.
enum class TwinKind { Method, Static, Function };

template <class Self, SignatureText Text, auto Op, OnDrop Drop, TwinKind Kind>
struct Twin {
  static constexpr bool kNoReceiver = Kind != TwinKind::Method;
  using Traits = fn_traits<decltype(Op)>;
  using Params = std::conditional_t<kNoReceiver, typename Traits::args, typename tail<typename Traits::args>::type>;
  static constexpr std::size_t kArity = std::tuple_size_v<Params>;
  static_assert(Text.param_count() == kArity, "the text signature shows another number of parameters than the operation takes");

  static const Signature& blocking_sig() {
    static const Signature sig(class_name_of<Self>(), Text.view());
    return sig;
  }
  static const Signature& async_sig() {
    static const Signature sig(class_name_of<Self>(), twin_text(Text.view()));
    return sig;
  }

  // The blocking form: a Ctrl-C during its wait ends the operation as
  // dropping the twin would.
  static PyObject* blocking(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    if constexpr (kNoReceiver) {
      return call(blocking_sig(), a, n, kw, Op, Drop);
    } else {
      return call_method<Self>(blocking_sig(), self, a, n, kw, Op, Drop);
    }
  }
  static PyObject* blocking_noargs(PyObject* self, PyObject*) { return call_self<Self>(self, Op, Drop); }
  static PyObject* awaitable(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    if constexpr (kNoReceiver) {
      return call_async(async_sig(), Drop, a, n, kw, Op);
    } else {
      return call_method_async<Self>(async_sig(), Drop, self, a, n, kw, Op);
    }
  }

  static Rows make(std::string_view doc, std::string_view twin_tail) {
    const Signature& sig = blocking_sig();
    const Signature& twin = async_sig();
    const std::string text(Text.view());
    const char* doc_text = kept_text(text + "\n--\n\n" + std::string(doc));
    const char* twin_doc = kept_text(twin_text(text) + "\n--\n\nThe awaitable twin of `" + sig.name() + "`" +
                                     std::string(twin_tail));
    // A module function is bound to the module (its receiver, unused); a
    // static method has none.
    const int fast = METH_FASTCALL | METH_KEYWORDS | (Kind == TwinKind::Static ? METH_STATIC : 0);
    PyMethodDef first;
    if constexpr (kArity == 0 && !kNoReceiver) {
      first = PyMethodDef{sig.name(), blocking_noargs, METH_NOARGS, doc_text};
    } else {
      first = PyMethodDef{sig.name(), as_cfunction(blocking), fast, doc_text};
    }
    return Rows({first, PyMethodDef{twin.name(), as_cfunction(awaitable), fast, twin_doc}});
  }
};

}  // namespace detail

// A method and its `_async` twin; the twin's docstring is "The awaitable twin
// of `name`" followed by `twin_tail` ("." unless given).
template <class Self, SignatureText Text, auto Op, OnDrop Drop>
Rows twin(std::string_view doc, std::string_view twin_tail = ".") {
  return detail::Twin<Self, Text, Op, Drop, detail::TwinKind::Method>::make(doc, twin_tail);
}

// A static method of `Self`'s class and its twin.
template <class Self, SignatureText Text, auto Op, OnDrop Drop>
Rows static_twin(std::string_view doc, std::string_view twin_tail = ".") {
  return detail::Twin<Self, Text, Op, Drop, detail::TwinKind::Static>::make(doc, twin_tail);
}

// A module function and its twin: the two PyMethodDef the module publishes,
// each bound to the module.
template <SignatureText Text, auto Op, OnDrop Drop>
Rows function_twin(std::string_view doc, std::string_view twin_tail = ".") {
  return detail::Twin<void, Text, Op, Drop, detail::TwinKind::Function>::make(doc, twin_tail);
}

}  // namespace quorvel::py
