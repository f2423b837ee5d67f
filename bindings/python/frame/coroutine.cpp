#include "bindings/python/frame/coroutine.hpp"

#include <mutex>

#include "bindings/python/frame/classes.hpp"
#include "bindings/python/frame/entry.hpp"
#include "domain/panic.hpp"

namespace quorvel::py {
namespace {

// Sets the yielded future's result unless it is already done (cancelled).
PyObject* wake_future(PyObject*, PyObject* future) {
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  if (done == nullptr) return nullptr;
  const bool is_done = done == Py_True;
  Py_DECREF(done);
  if (!is_done) {
    PyObject* r = PyObject_CallMethod(future, "set_result", "O", Py_None);
    if (r == nullptr) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_wake_def{"_quorvel_wake", wake_future, METH_O, nullptr};

// Looked up once and kept for the process (interpreter lock held).
PyObject* get_running_loop() {
  static PyObject* fn = [] {
    Ref asyncio = import("asyncio");
    return Ref::check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
  }();
  return fn;
}

PyObject* wake_function() {
  static PyObject* fn = Ref::check(PyCFunction_New(&g_wake_def, nullptr)).release();
  return fn;
}

struct Wakeup;

// The wakeup a step is registering on this thread: an operation that has
// ended by then calls it back at once, on the loop's own thread.
thread_local Wakeup* t_registering = nullptr;

// Where the runtime finds the loop and the future to wake.
struct Wakeup {
  std::mutex mutex;
  SharedRef loop;
  SharedRef future;
  SharedRef wake;  // the helper function
  bool fired_inline = false;  // called back at once, inside the step

  // From a runtime worker, as the operation ends. Called back at once inside
  // the step, it only notes that the operation has ended: the step finishes
  // it then, running none of the loop's Python code (a signal handler run
  // there would raise into a call whose failure means "the loop is closed").
  void fire() {
    if (t_registering == this) {
      fired_inline = true;
      return;
    }
    AcquireGil locked;
    if (!locked.held()) return;  // the interpreter is exiting: nobody awaits any more
    SharedRef l, f;
    {
      std::lock_guard lock(mutex);
      l = std::move(loop);
      f = std::move(future);
    }
    if (l.get() == nullptr || f.get() == nullptr) return;
    PyObject* r = PyObject_CallMethod(l.get(), "call_soon_threadsafe", "OO", wake.get(), f.get());
    if (r == nullptr) {
      PyErr_Clear();  // the loop is closed: nobody awaits any more
    } else {
      Py_DECREF(r);
    }
  }
};

enum class Step { Fresh, Pending, Finished };

struct CoroutineState {
  std::unique_ptr<PendingCall> call;
  Ref ready_value;  // for an awaitable that spawns nothing
  Ref name;
  Ref qualname;
  Step step = Step::Fresh;
  bool callback_set = false;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();

  CoroutineState() = default;
  CoroutineState(CoroutineState&&) = default;
  ~CoroutineState() {
    if (call) call->drop();
  }
};

PyTypeObject* g_type = nullptr;

CoroutineState& state_of(PyObject* self) { return value_of<CoroutineState>(self); }

// Sets StopIteration carrying `value`; returns the error marker.
PyObject* stop_iteration(Ref value) {
  Ref instance = Ref::check(PyObject_CallFunctionObjArgs(PyExc_StopIteration, value.get(), nullptr));
  PyErr_SetObject(PyExc_StopIteration, instance.get());
  return nullptr;
}

template <class F>
PyObject* guarded(F&& f) {
  return entry([&]() -> PyObject* { return f(); });
}

PyObject* finish(CoroutineState& s) {
  s.step = Step::Finished;
  auto call = std::move(s.call);
  Ref value = call->finish();
  return stop_iteration(std::move(value));
}

PyObject* step(PyObject* self) {
  return guarded([&]() -> PyObject* {
    CoroutineState& s = state_of(self);
    if (s.step == Step::Finished) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return nullptr;
    }
    if (s.step == Step::Fresh && s.ready_value) {
      s.step = Step::Finished;
      return stop_iteration(std::move(s.ready_value));
    }
    Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop()));
    if (s.step == Step::Fresh) {
      s.step = Step::Pending;
      try {
        s.call->start();
      } catch (...) {
        s.step = Step::Finished;
        s.call.reset();
        throw;
      }
    }
    if (s.call->done()) return finish(s);
    Ref future = Ref::check(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (PyObject_SetAttrString(future.get(), "_asyncio_future_blocking", Py_True) < 0) throw_error_already_set();
    {
      std::lock_guard lock(s.wakeup->mutex);
      s.wakeup->loop = SharedRef(loop);
      s.wakeup->future = SharedRef(future);
      if (s.wakeup->wake.get() == nullptr) s.wakeup->wake = SharedRef(Ref::borrow(wake_function()));
    }
    if (!s.callback_set) {
      s.callback_set = true;
      {
        struct Registering {
          explicit Registering(Wakeup* w) { t_registering = w; }
          ~Registering() { t_registering = nullptr; }
        } registering(s.wakeup.get());
        s.call->on_done([w = s.wakeup] { w->fire(); });
      }
      if (s.wakeup->fired_inline) return finish(s);
    }
    return future.release();
  });
}

PyObject* coro_send(PyObject* self, PyObject*) { return step(self); }
PyObject* coro_next(PyObject* self) { return step(self); }

PyObject* coro_throw(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    CoroutineState& s = state_of(self);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    if (s.call) {
      s.call->drop();
      s.call.reset();
    }
    s.step = Step::Finished;
    if (PyExceptionInstance_Check(type)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
      PyErr_SetObject(type, value ? value : Py_None);
    }
    return nullptr;
  });
}

PyObject* coro_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    CoroutineState& s = state_of(self);
    if (s.call) {
      s.call->drop();
      s.call.reset();
    }
    s.step = Step::Finished;
    Py_RETURN_NONE;
  });
}

PyObject* coro_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* get_name(PyObject* self, void*) { return Ref(state_of(self).name).release(); }
PyObject* get_qualname(PyObject* self, void*) { return Ref(state_of(self).qualname).release(); }

PyTypeObject* coroutine_type() {
  if (g_type != nullptr) return g_type;
  ClassSpec spec{"Coroutine", "An awaitable of one quorvel operation.", sizeof(Instance<CoroutineState>),
                 dealloc_instance<CoroutineState>};
  spec.methods = {
      {"send", coro_send, METH_O, nullptr},
      {"throw", coro_throw, METH_VARARGS, nullptr},
      {"close", coro_close, METH_NOARGS, nullptr},
  };
  spec.getters = {
      {"__name__", get_name, nullptr, nullptr, nullptr},
      {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
  };
  spec.slots = {
      {Py_am_await, reinterpret_cast<void*>(coro_self)},
      {Py_tp_iter, reinterpret_cast<void*>(coro_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(coro_next)},
  };
  spec.signed_docs = false;  // the awaitable protocol's own methods
  g_type = create_type(std::move(spec));
  if (g_type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    throw Panic("failed to create type object for `Coroutine`");
  }
  return g_type;
}

}  // namespace

template <>
struct ClassOf<CoroutineState> {
  static PyTypeObject* type() { return coroutine_type(); }
};

namespace {
Ref new_coroutine(CoroutineState state) {
  PyTypeObject* type = coroutine_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) throw_error_already_set();
  new (&reinterpret_cast<Instance<CoroutineState>*>(self)->value) CoroutineState(std::move(state));
  return Ref::steal(self);
}
}  // namespace

Ref make_coroutine(std::unique_ptr<PendingCall> call, const char* name, const char* qualname) {
  CoroutineState state;
  state.call = std::move(call);
  state.name = str(name);
  state.qualname = str(qualname);
  return new_coroutine(std::move(state));
}

Ref ready_coroutine(Ref value, const char* name, const char* qualname) {
  CoroutineState state;
  state.ready_value = std::move(value);
  state.name = str(name);
  state.qualname = str(qualname);
  return new_coroutine(std::move(state));
}

}  // namespace quorvel::py
