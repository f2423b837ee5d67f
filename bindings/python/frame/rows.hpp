// Method-table rows. One `twin` row declares a blocking method and its
// `_async` twin: both entries, both Signatures (from the one text
// signature), the blocking docstring and the twin's ("The awaitable twin of
// `name`" and its own tail), and what dropping the awaitable (or a Ctrl-C
// during the blocking wait) does to the operation.
//
//   spec.methods = py::rows({
//       py::twin<ExecRef, "wait(timeout=300.0)", wait_op, py::OnDrop::Abort>(
//           "Polls the exec record ...", "; cancelling it is the same as a timeout."),
//       py::method<OutputChunkValue, "text()", chunk_text_op>("..."),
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
#include "bindings/python/frame/signature_text.hpp"

namespace quorvel::py {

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

// An operation's parameters as the caller gives them: all of them, or all
// but a method's receiver.
template <bool NoReceiver, class Args>
struct params_of {
  using type = Args;
};
template <class Args>
struct params_of<false, Args> {
  using type = typename tail<Args>::type;
};

// What a row makes: methods of a class, static methods of a class, or
// functions the module binds to itself.
enum class TwinKind { Method, Static, Function };

// What every row shares: the operation's parameters as the caller gives
// them, their count held to the text signature's, the Signature from that
// text, and the entry points: blocking (`run`, `run0` without parameters)
// or answering an awaitable (`start`, under the twin's own Signature).
template <class Self, SignatureText Text, auto Op, OnDrop Drop, TwinKind Kind>
struct Operation {
  static constexpr bool kNoReceiver = Kind != TwinKind::Method;
  using Params = typename params_of<kNoReceiver, typename fn_traits<decltype(Op)>::args>::type;
  static constexpr std::size_t kArity = param_table<Params>::size;
  static_assert(Text.param_count() == kArity, "the text signature shows another number of parameters than the operation takes");

  static const Signature& sig() {
    static const Signature sig(class_name_of<Self>(), Text.view());
    return sig;
  }

  static PyObject* run(const Signature& sig, PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    if constexpr (kNoReceiver) {
      return call(sig, a, n, kw, Op, Drop);
    } else {
      return call_method<Self>(sig, self, a, n, kw, Op, Drop);
    }
  }
  static PyObject* run0(PyObject* self) {
    if constexpr (kNoReceiver) {
      return call0(Op, Drop);
    } else {
      return call_self<Self>(self, Op, Drop);
    }
  }
  static PyObject* start(const Signature& sig, PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    if constexpr (kNoReceiver) {
      return call_async(sig, Drop, a, n, kw, Op);
    } else {
      return call_method_async<Self>(sig, Drop, self, a, n, kw, Op);
    }
  }
};

// A method's operation preceded by `AtCall(Self&)`, with the same parameters.
template <class Self, auto Op, auto AtCall, class Params>
struct AfterAtCall;
template <class Self, auto Op, auto AtCall, class... A>
struct AfterAtCall<Self, Op, AtCall, std::tuple<A...>> {
  static constexpr auto op = [](Self& self, A... a) {
    AtCall(self);
    return Op(self, std::move(a)...);
  };
};

// `AtCall`, when not null, is a method's step that happens at the call in
// both forms: before the operation in the blocking one, and as the awaitable
// is made in the twin (before anything awaits it).
template <class Self, SignatureText Text, auto Op, OnDrop Drop, TwinKind Kind, auto AtCall = nullptr>
struct Twin {
  static constexpr bool kAtCall = !std::is_null_pointer_v<decltype(AtCall)>;
  static_assert(!kAtCall || Kind == TwinKind::Method, "only a method has a receiver to act on at the call");
  using Awaited = Operation<Self, Text, Op, Drop, Kind>;
  static constexpr auto blocking_op = [] {
    if constexpr (kAtCall) {
      return AfterAtCall<Self, Op, AtCall, typename Awaited::Params>::op;
    } else {
      return Op;
    }
  }();
  using Blocking = Operation<Self, Text, blocking_op, Drop, Kind>;

  static const Signature& async_sig() {
    static const Signature sig(class_name_of<Self>(), twin_text(Text.view()));
    return sig;
  }

  // The blocking form: a Ctrl-C during its wait ends the operation as
  // dropping the twin would.
  static PyObject* blocking(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return Blocking::run(Blocking::sig(), self, a, n, kw);
  }
  static PyObject* blocking_noargs(PyObject* self, PyObject*) { return Blocking::run0(self); }
  static PyObject* awaitable(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    PyObject* made = Awaited::start(async_sig(), self, a, n, kw);
    if constexpr (kAtCall) {
      if (made != nullptr) AtCall(value_of<Self>(self));
    }
    return made;
  }

  static Rows make(std::string_view doc, std::string_view twin_tail) {
    const Signature& sig = Blocking::sig();
    const Signature& twin = async_sig();
    const std::string text(Text.view());
    const char* doc_text = kept_text(text + "\n--\n\n" + std::string(doc));
    const char* twin_doc = kept_text(twin_text(text) + "\n--\n\nThe awaitable twin of `" + sig.name() + "`" +
                                     std::string(twin_tail));
    // A module function is bound to the module (its receiver, unused); a
    // static method has none.
    const int fast = METH_FASTCALL | METH_KEYWORDS | (Kind == TwinKind::Static ? METH_STATIC : 0);
    PyMethodDef first;
    if constexpr (Blocking::kArity == 0 && !Blocking::kNoReceiver) {
      first = PyMethodDef{sig.name(), blocking_noargs, METH_NOARGS, doc_text};
    } else {
      first = PyMethodDef{sig.name(), as_cfunction(blocking), fast, doc_text};
    }
    return Rows({first, PyMethodDef{twin.name(), as_cfunction(awaitable), fast, twin_doc}});
  }
};

// One row without a twin: a method, a static method or a module function
// whose one entry is blocking (`Awaits` false) or answers an awaitable.
template <class Self, SignatureText Text, auto Op, OnDrop Drop, TwinKind Kind, bool Awaits>
struct Single {
  using Entry = Operation<Self, Text, Op, Drop, Kind>;
  // Without parameters a blocking entry is METH_NOARGS; an awaitable one stays a fast call.
  static constexpr bool kNoArgs = Entry::kArity == 0 && !Awaits;

  static PyObject* fast(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    if constexpr (Awaits) {
      return Entry::start(Entry::sig(), self, a, n, kw);
    } else {
      return Entry::run(Entry::sig(), self, a, n, kw);
    }
  }
  static PyObject* noargs(PyObject* self, PyObject*) { return Entry::run0(self); }

  static Rows make(std::string_view doc) {
    const std::string text(Text.view());
    const char* doc_text = kept_text(text + "\n--\n\n" + std::string(doc));
    const int stat = Kind == TwinKind::Static ? METH_STATIC : 0;
    if constexpr (kNoArgs) {
      return Rows(kept_text(text.substr(0, text.find('('))), noargs, METH_NOARGS | stat, doc_text);
    } else {
      return Rows(Entry::sig().name(), as_cfunction(fast), METH_FASTCALL | METH_KEYWORDS | stat, doc_text);
    }
  }
};

}  // namespace detail

// A method and its `_async` twin; the twin's docstring is "The awaitable twin
// of `name`" followed by `twin_tail` ("." unless given). `AtCall(Self&)`, when
// given, runs at the call in both forms, so what it does is done even when
// the twin's awaitable is never awaited (a stop asked for at the call).
template <class Self, SignatureText Text, auto Op, OnDrop Drop, auto AtCall = nullptr>
Rows twin(std::string_view doc, std::string_view twin_tail = ".") {
  return detail::Twin<Self, Text, Op, Drop, detail::TwinKind::Method, AtCall>::make(doc, twin_tail);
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

// A method without a twin, in one row: its entry, its Signature and its
// docstring ("text\n--\n\ndoc") from the one text signature. Without
// parameters it is METH_NOARGS.
//
//   py::method<PreflightReport, "check(name)", [](PreflightReport& r, std::string name) { ... }>("..."),
template <class Self, SignatureText Text, auto Op, OnDrop Drop = OnDrop::Abort>
Rows method(std::string_view doc) {
  return detail::Single<Self, Text, Op, Drop, detail::TwinKind::Method, false>::make(doc);
}

// A static method of `Self`'s class without a twin.
template <class Self, SignatureText Text, auto Op, OnDrop Drop = OnDrop::Abort>
Rows static_method(std::string_view doc) {
  return detail::Single<Self, Text, Op, Drop, detail::TwinKind::Static, false>::make(doc);
}

// A module function without a twin, bound to the module.
template <SignatureText Text, auto Op, OnDrop Drop = OnDrop::Abort>
Rows function(std::string_view doc) {
  return detail::Single<void, Text, Op, Drop, detail::TwinKind::Function, false>::make(doc);
}

// An awaitable without a blocking form (`__aexit__`, or a constructor's
// `create_async`): `Op` returns an rt::Task; the entry answers its awaitable.
template <class Self, SignatureText Text, auto Op, OnDrop Drop>
Rows awaitable_method(std::string_view doc) {
  return detail::Single<Self, Text, Op, Drop, detail::TwinKind::Method, true>::make(doc);
}
template <class Self, SignatureText Text, auto Op, OnDrop Drop>
Rows awaitable_static_method(std::string_view doc) {
  return detail::Single<Self, Text, Op, Drop, detail::TwinKind::Static, true>::make(doc);
}

}  // namespace quorvel::py
