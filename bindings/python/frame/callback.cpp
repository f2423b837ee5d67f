#include "bindings/python/frame/callback.hpp"

#include <mutex>
#include <optional>

#include "bindings/python/frame/entry.hpp"
#include "domain/panic.hpp"

namespace quorvel::py {

// Holds the first exception a callback raised, for the caller to re-raise.
class HeldException {
 public:
  // Takes the current Python error (interpreter lock held).
  void take_current() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    std::lock_guard lock(mutex_);
    if (!exception_.get()) exception_ = SharedRef(Ref::steal(value));
    Py_XDECREF(type);
    Py_XDECREF(tb);
  }
  bool held() const {
    std::lock_guard lock(mutex_);
    return exception_.get() != nullptr;
  }
  // Sets it as the current Python error (interpreter lock held).
  void restore() {
    std::lock_guard lock(mutex_);
    PyObject* value = exception_.get();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  }

 private:
  mutable std::mutex mutex_;
  SharedRef exception_;
};

struct CallbackState {
  SharedRef callable;
  HeldException held;
  // The awaitable's form: the loop, the function it is asked to call, and
  // the one call in flight.
  bool on_loop = false;
  SharedRef loop;
  SharedRef function;
  std::mutex mutex;
  std::optional<rt::UniqueFunction<Ref()>> pending;
  bool answered = false;
  bool more = true;
  bool cancelled = false;
  rt::Waker waker;

  // Calls the callable with `make()`'s object; false (and the exception
  // held) when it raised (interpreter lock held).
  bool call_now(rt::UniqueFunction<Ref()>& make) {
    try {
      Ref argument = make();
      Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(callable.get(), argument.get(), nullptr));
      if (answer) return true;
    } catch (const ErrorAlreadySet&) {
    }
    held.take_current();
    return false;
  }
};

namespace {

thread_local Callbacks* g_collecting = nullptr;
thread_local bool g_on_loop = false;

constexpr const char* kCapsuleName = "quorvel.delivery";

// Runs on the event loop's thread: makes the pending call, then wakes the operation.
PyObject* deliver_on_loop(PyObject* capsule, PyObject*) {
  return entry([&]() -> PyObject* {
    auto* shared = static_cast<std::shared_ptr<CallbackState>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (shared == nullptr) return nullptr;
    std::shared_ptr<CallbackState> s = *shared;
    std::optional<rt::UniqueFunction<Ref()>> make;
    {
      std::lock_guard lock(s->mutex);
      if (!s->cancelled) make = std::move(s->pending);
      s->pending.reset();
    }
    bool more = false;
    if (make) more = s->call_now(*make);
    rt::Waker waker;
    {
      std::lock_guard lock(s->mutex);
      s->answered = true;
      s->more = more;
      waker = std::move(s->waker);
      s->waker = rt::Waker{};
    }
    waker.wake();
    Py_RETURN_NONE;
  });
}

PyMethodDef g_deliver_def{"_quorvel_deliver_output", deliver_on_loop, METH_NOARGS, nullptr};

// The awaitable's form: the running loop and a function bound to the state.
void bind_to_running_loop(const std::shared_ptr<CallbackState>& state) {
  Ref asyncio = import("asyncio");
  state->loop = SharedRef(Ref::check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr)));
  auto* kept = new std::shared_ptr<CallbackState>(state);
  PyObject* capsule = PyCapsule_New(kept, kCapsuleName, [](PyObject* c) {
    delete static_cast<std::shared_ptr<CallbackState>*>(PyCapsule_GetPointer(c, kCapsuleName));
  });
  if (capsule == nullptr) {
    delete kept;
    throw_error_already_set();
  }
  Ref owner = Ref::steal(capsule);
  state->function = SharedRef(Ref::check(PyCFunction_New(&g_deliver_def, owner.get())));
}

rt::Task<bool> call_through_loop(std::shared_ptr<CallbackState> s, rt::UniqueFunction<Ref()> make) {
  {
    std::lock_guard lock(s->mutex);
    if (s->cancelled) co_return false;
    s->pending = std::move(make);
    s->answered = false;
  }
  {
    AcquireGil locked;
    if (!locked.held()) co_return false;  // the interpreter is exiting
    PyObject* r = PyObject_CallMethod(s->loop.get(), "call_soon_threadsafe", "O", s->function.get());
    if (r == nullptr) {
      PyErr_Clear();  // the loop is closed: nobody is left to call
      co_return false;
    }
    Py_DECREF(r);
  }
  auto answer = rt::suspend([s](rt::Waker w) -> rt::CancelHook {
    {
      std::lock_guard lock(s->mutex);
      if (!s->answered) {
        s->waker = std::move(w);
        // Given up (the operation's deadline passed): a call not yet made is not made.
        return [s] {
          std::lock_guard again(s->mutex);
          s->waker = rt::Waker{};
          s->pending.reset();
        };
      }
    }
    w.wake();
    return rt::CancelHook{};
  });
  co_await answer;
  std::lock_guard lock(s->mutex);
  co_return s->more;
}

rt::Task<bool> call_holding_lock(std::shared_ptr<CallbackState> s, rt::UniqueFunction<Ref()> make) {
  bool more = false;
  {
    AcquireGil locked;
    if (locked.held()) more = s->call_now(make);  // not once the interpreter is exiting
  }
  co_return more;
}

}  // namespace

rt::Task<bool> Callback::call(rt::UniqueFunction<Ref()> make) const {
  if (state_->on_loop) return call_through_loop(state_, std::move(make));
  return call_holding_lock(state_, std::move(make));
}

void Callbacks::raise_held() const {
  for (const auto& state : states_) {
    if (state->held.held()) {
      state->held.restore();
      throw_error_already_set();
    }
  }
}

void Callbacks::cancel() const {
  for (const auto& state : states_) {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
  }
}

CollectCallbacks::CollectCallbacks(Callbacks& into, bool on_loop) : previous_(g_collecting), previous_on_loop_(g_on_loop) {
  g_collecting = &into;
  g_on_loop = on_loop;
}

CollectCallbacks::~CollectCallbacks() {
  g_collecting = previous_;
  g_on_loop = previous_on_loop_;
}

Callback Extract<Callback>::from(PyObject* o) {
  if (g_collecting == nullptr) throw Panic("a callback argument was converted outside a call");
  auto state = std::make_shared<CallbackState>();
  state->callable = SharedRef(Ref::borrow(o));
  state->on_loop = g_on_loop;
  if (g_on_loop) bind_to_running_loop(state);
  g_collecting->add(state);
  return Callback(std::move(state));
}

}  // namespace quorvel::py
