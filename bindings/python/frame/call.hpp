// Entry points in one or two lines per method: bind and convert the
// arguments, run the operation (blocking or awaitable), convert its result.
//
//   static const py::Signature kParse{"Region", "parse", {"name"}};
//   PyObject* parse(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
//     return py::call(kParse, a, n, kw, [](std::string name) { return Region::parse(name); });
//   }
//
// Parameter kinds follow the lambda's parameter types (T required,
// std::optional<T> None-as-absent, Defaulted<T> computed default). A lambda
// that returns an rt::Task runs it on the shared runtime with the interpreter
// lock released; `call_async` returns a Coroutine around the same lambda.
#pragma once

#include <array>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/runtime/task.hpp"
#include "bindings/python/frame/args.hpp"
#include "bindings/python/frame/callback.hpp"
#include "bindings/python/frame/convert.hpp"
#include "bindings/python/frame/coroutine.hpp"
#include "bindings/python/frame/entry.hpp"
#include "bindings/python/frame/interruptible_wait.hpp"
#include "bindings/python/frame/keywords.hpp"
#include "core/shared_runtime.hpp"

namespace quorvel::py {

// Whether dropping the awaitable (or interrupting the blocking call) aborts
// the operation, or leaves it running to its end.
enum class OnDrop { Abort, RunToEnd };

// Runs an operation's task on the shared runtime and returns its value,
// waiting for its end with the lock released. On the main thread a signal
// handler that raises (Ctrl-C) ends the wait the way dropping the awaitable
// twin ends it: the operation is aborted, and the wait lasts until it has
// stopped, or it is left running to its end in the background; the
// handler's exception is raised.
template <class T>
rt::ValueOf<T> run_blocking(rt::Task<T> task, OnDrop on_interrupt = OnDrop::Abort) {
  if (rt::current_executor() != nullptr) {
    // A runtime worker (a callback calling back in) lends its place while it waits.
    std::optional<rt::Outcome<T>> outcome;
    {
      ReleaseGil unlocked;
      outcome.emplace(core::block_on(std::move(task)));
    }
    return outcome->take();
  }
  auto handle = rt::spawn(core::shared_runtime(), std::move(task), /*abort_on_drop=*/false);
  auto done = std::make_shared<Completion>();
  handle.on_ready([done] { done->set(); });
  if (!wait_interruptibly(*done)) {
    if (on_interrupt == OnDrop::Abort) {
      handle.abort();
      ReleaseGil unlocked;
      done->wait();
    }
    handle.detach();
    throw_error_already_set();
  }
  return handle.take().take();
}

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<rt::Task<T>> : std::true_type {};

template <class Tuple>
struct param_table;
template <class... A>
struct param_table<std::tuple<A...>> {
  // Parameters of the Signature: one per C++ parameter, one per field of a keyword group.
  static constexpr std::size_t size = (ParamSlots<A>::width + ... + 0);
  static constexpr std::array<std::size_t, sizeof...(A) + 1> offsets = [] {
    std::array<std::size_t, sizeof...(A) + 1> out{};
    std::size_t at = 0, i = 0;
    ((out[i++] = at, at += ParamSlots<A>::width), ...);
    out[sizeof...(A)] = at;
    return out;
  }();
  static constexpr std::array<bool, size + 1> required = [] {
    std::array<bool, size + 1> out{};
    [[maybe_unused]] std::size_t at = 0;
    ((
         [&] {
           for (std::size_t k = 0; k < ParamSlots<A>::width; ++k) out[at + k] = ParamSlots<A>::required(k);
           at += ParamSlots<A>::width;
         }()),
     ...);
    return out;
  }();
  static constexpr bool takes_callback = (is_callback_v<A> || ...);
  static std::tuple<A...> convert(const Signature& sig, PyObject* const* bound) {
    return convert_in_order(sig, bound, std::index_sequence_for<A...>{});
  }
  template <std::size_t... I>
  static std::tuple<A...> convert_in_order(const Signature& sig, [[maybe_unused]] PyObject* const* bound,
                                           std::index_sequence<I...>) {
    // Braced initialisation converts left to right, so the first refusal wins.
    [[maybe_unused]] const char* const* names = sig.params().data();
    return std::tuple<A...>{ParamSlots<A>::from(bound + offsets[I], names + offsets[I])...};
  }
};

// Drops the leading receiver parameter of a method's lambda.
template <class Tuple>
struct tail;
template <class H, class... A>
struct tail<std::tuple<H, A...>> {
  using type = std::tuple<A...>;
};

// The Python result; an exception a callback argument held is raised instead.
template <class R>
Ref finish(R&& r, OnDrop on_interrupt, const Callbacks* callbacks = nullptr) {
  if constexpr (is_task<std::remove_cvref_t<R>>::value) {
    auto value = run_blocking(std::move(r), on_interrupt);
    if (callbacks != nullptr) callbacks->raise_held();
    return to_python(std::move(value));
  } else {
    if (callbacks != nullptr) callbacks->raise_held();
    return to_python(std::forward<R>(r));
  }
}

// Converts the bound arguments, calls `invoke` with them and makes its
// result Python's. Callback arguments are made for a blocking call, and an
// exception one of them held is raised instead of the result; without a
// Callback parameter there is nothing to hold, and no bookkeeping.
template <class Params, class Invoke>
Ref convert_and_finish(const Signature& sig, PyObject* const* bound, OnDrop on_drop, Invoke&& invoke) {
  if constexpr (param_table<Params>::takes_callback) {
    Callbacks callbacks;
    auto values = [&] {
      CollectCallbacks collect(callbacks, /*on_loop=*/false);
      return param_table<Params>::convert(sig, bound);
    }();
    return finish(std::apply(invoke, std::move(values)), on_drop, &callbacks);
  } else {
    auto values = param_table<Params>::convert(sig, bound);
    return finish(std::apply(invoke, std::move(values)), on_drop);
  }
}

template <class Params>
std::array<PyObject*, param_table<Params>::size + 1> bind_all(const Signature& sig, PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(param_table<Params>::size < 64);
  std::array<PyObject*, param_table<Params>::size + 1> bound{};
  if (sig.params().size() != param_table<Params>::size)
    throw Panic(sig.display() + " is registered with a parameter list that does not match its operation");
  sig.bind(args, nargs, kwnames, param_table<Params>::required.data(), bound.data());
  return bound;
}

}  // namespace detail

// A module function or static method with parameters. An operation that
// runs to its end when its awaitable twin is dropped says so with `on_drop`
// (for a Ctrl-C during the wait); so do the forms below.
template <class F>
PyObject* call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F f,
               OnDrop on_drop = OnDrop::Abort) {
  return entry([&]() -> Ref {
    using Params = typename detail::fn_traits<F>::args;
    auto bound = detail::bind_all<Params>(sig, args, nargs, kwnames);
    return detail::convert_and_finish<Params>(sig, bound.data(), on_drop, f);
  });
}

// A method with parameters: `f(Self& self, params...)`.
template <class Self, class F>
PyObject* call_method(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, F f, OnDrop on_drop = OnDrop::Abort) {
  return entry([&]() -> Ref {
    using Params = typename detail::tail<typename detail::fn_traits<F>::args>::type;
    auto bound = detail::bind_all<Params>(sig, args, nargs, kwnames);
    auto invoke = [&](auto&&... a) { return f(value_of<Self>(self), std::forward<decltype(a)>(a)...); };
    return detail::convert_and_finish<Params>(sig, bound.data(), on_drop, invoke);
  });
}

// A function or static method without parameters: `f()`.
template <class F>
PyObject* call0(F f, OnDrop on_drop = OnDrop::Abort) {
  return entry([&]() -> Ref { return detail::finish(f(), on_drop); });
}

// A method without parameters or a getter: `f(Self& self)`.
template <class Self, class F>
PyObject* call_self(PyObject* self, F f, OnDrop on_drop = OnDrop::Abort) {
  return entry([&]() -> Ref { return detail::finish(f(value_of<Self>(self)), on_drop); });
}

namespace detail {

template <class T>
class SpawnedCall final : public PendingCall {
 public:
  using Starter = rt::UniqueFunction<rt::Task<T>()>;
  SpawnedCall(Starter starter, bool abort_on_drop) : starter_(std::move(starter)), abort_on_drop_(abort_on_drop) {}

  void start() override {
    rt::Task<T> task = [&] {
      CollectCallbacks collect(callbacks_, /*on_loop=*/true);
      return starter_();
    }();
    starter_ = Starter{};
    handle_ = rt::spawn(core::shared_runtime(), std::move(task), abort_on_drop_);
  }
  bool done() const override { return handle_ && handle_.ready(); }
  void on_done(rt::UniqueFunction<void()> callback) override { handle_.on_ready(std::move(callback)); }
  Ref finish() override {
    auto outcome = handle_.take();
    handle_.detach();
    auto value = outcome.take();
    callbacks_.raise_held();
    return to_python(std::move(value));
  }
  void drop() override {
    callbacks_.cancel();
    if (!handle_) return;
    if (abort_on_drop_) {
      handle_.abort();
    }
    handle_.detach();
  }

 private:
  Starter starter_;
  Callbacks callbacks_;
  rt::JoinHandle<T> handle_;
  bool abort_on_drop_;
};

template <class Params, class Invoke>
Ref make_async(const Signature& sig, bool abort_on_drop, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Invoke invoke) {
  auto bound = bind_all<Params>(sig, args, nargs, kwnames);
  // Keep the argument objects until the first step converts them.
  std::array<Ref, param_table<Params>::size + 1> kept;
  for (std::size_t i = 0; i < param_table<Params>::size; ++i) kept[i] = Ref::borrow(bound[i]);
  Ref receiver = Ref::borrow(self);
  using TaskT = decltype(std::apply(invoke, std::declval<Params>()));
  using T = typename TaskT::value_type;
  auto starter = [&sig, kept = std::move(kept), receiver = std::move(receiver), invoke]() mutable -> rt::Task<T> {
    std::array<PyObject*, param_table<Params>::size + 1> objects{};
    for (std::size_t i = 0; i < param_table<Params>::size; ++i) objects[i] = kept[i].get();
    auto values = param_table<Params>::convert(sig, objects.data());
    return std::apply(invoke, std::move(values));
  };
  std::string qualname = sig.class_name() ? std::string(sig.class_name()) + "." + sig.name() : sig.name();
  return make_coroutine(std::make_unique<SpawnedCall<T>>(std::move(starter), abort_on_drop), sig.name(),
                        qualname.c_str());
}

}  // namespace detail

// An `_async` module function or static method: `f(params...)` returns an rt::Task.
template <class F>
PyObject* call_async(const Signature& sig, OnDrop on_drop, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     F f) {
  return entry([&]() -> Ref {
    using Params = typename detail::fn_traits<F>::args;
    return detail::make_async<Params>(sig, on_drop == OnDrop::Abort, nullptr, args, nargs, kwnames, f);
  });
}

// An `_async` method: `f(Self& self, params...)` returns an rt::Task; the
// receiver's value must be copied into the task (a handle shares its state).
template <class Self, class F>
PyObject* call_method_async(const Signature& sig, OnDrop on_drop, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames, F f) {
  return entry([&]() -> Ref {
    using Params = typename detail::tail<typename detail::fn_traits<F>::args>::type;
    Ref keep = Ref::borrow(self);
    auto invoke = [f, keep](auto&&... a) { return f(value_of<Self>(keep.get()), std::forward<decltype(a)>(a)...); };
    return detail::make_async<Params>(sig, on_drop == OnDrop::Abort, self, args, nargs, kwnames, invoke);
  });
}

}  // namespace quorvel::py

#include "app/runtime/mutex.hpp"

namespace quorvel::py {

// Takes an asynchronous lock from blocking code: one immediate attempt with
// the interpreter lock held; only when the lock is busy, a wait on the shared
// runtime with the interpreter lock released (which Ctrl-C ends).
inline rt::Mutex::Guard mutex_lock_blocking(rt::Mutex& mutex) {
  if (auto guard = mutex.try_lock()) return std::move(*guard);
  return run_blocking(mutex.lock());
}

}  // namespace quorvel::py
