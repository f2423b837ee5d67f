// What the exec and process areas share: the Session rows they define, the
// start keywords, and receiving one item from an output iterator.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/session/held.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/arg_enums.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/coroutine.hpp"
#include "core/runtime.hpp"
#include "domain/arguments.hpp"
#include "domain/exec/records.hpp"

namespace quorvel::bindings {

// ---- Session rows (exec.cpp and process.cpp) ----

PyObject* session_run(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_run_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_spawn(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_spawn_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_exec(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_run_sync(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_run_sync_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_run_to_completion(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_run_to_completion_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_kill(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_kill_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);
PyObject* session_procs(PyObject* self, PyObject* unused);
PyObject* session_procs_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw);

extern const char* const kSessionRunDoc;
extern const char* const kSessionRunAsyncDoc;
extern const char* const kSessionSpawnDoc;
extern const char* const kSessionSpawnAsyncDoc;
extern const char* const kSessionExecDoc;
extern const char* const kSessionRunSyncDoc;
extern const char* const kSessionRunSyncAsyncDoc;
extern const char* const kSessionRunToCompletionDoc;
extern const char* const kSessionRunToCompletionAsyncDoc;
extern const char* const kSessionKillDoc;
extern const char* const kSessionKillAsyncDoc;
extern const char* const kSessionProcsDoc;
extern const char* const kSessionProcsAsyncDoc;

// ---- Start keywords ----

// The keywords every start method shares, as the caller gave them.
struct StartKeywords {
  Command command;
  std::optional<ShellArg> shell;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<Principal> user;
  std::optional<Principal> group;
  std::optional<double> timeout_sec;
  bool open_stdin = false;
  std::optional<std::string> exec_id;
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;
};

// The start options: a string command is one argv entry; timeout_sec passes
// the seconds rule; an id is minted when none was given.
Result<exec::ExecOptions> exec_options(StartKeywords keywords);

// The keywords from the converted arguments; the three flags default to false.
StartKeywords start_keywords(Command command, std::optional<ShellArg> shell, std::optional<std::string> cwd,
                             std::optional<std::map<std::string, std::string>> env, std::optional<Principal> user,
                             std::optional<Principal> group, std::optional<double> timeout_sec, bool open_stdin,
                             std::optional<std::string> exec_id, std::optional<bool> reap,
                             std::optional<bool> poweroff, std::optional<bool> inherit);

// Resolves the session and starts the exec: its handle, or the first refusal
// (the options', the session's, the daemon's).
rt::Task<Result<session::ExecRef>> start_exec(session::HeldSession holder, Result<exec::ExecOptions> options);

// The follower settings of stream() and spawn(): None means offset 0,
// reconnecting, 20 reconnects and 60 s of silence; idle_timeout passes the
// seconds rule.
Result<session::ExecStreamOptions> stream_options(std::optional<std::uint64_t> offset, std::optional<bool> reconnect,
                                                  std::optional<std::uint32_t> max_reconnects,
                                                  std::optional<double> idle_timeout);

// The session a Python Session object addresses, resolved now (the interpreter
// lock released while waiting).
Result<session::Session> resolve_blocking(const session::HeldSession& holder);

// ---- Receiving from an output iterator ----

template <class Item>
using ReceiverPtr = std::shared_ptr<ReceiverState<Item>>;

// One item under the receiver lock; none at the end.
template <class Item>
rt::Task<std::optional<Item>> receive_one(ReceiverPtr<Item> state) {
  auto locking = state->lock.lock();
  rt::Mutex::Guard guard = co_await locking;
  auto receiving = state->receiver.recv();
  std::optional<Item> item = co_await receiving;
  co_return item;
}

// An item already waiting (or the end already reached), taken without waiting
// when nobody else holds the receiver. Outer none: nothing ready.
template <class Item>
std::optional<std::optional<Item>> receive_ready(ReceiverState<Item>& state) {
  auto guard = state.lock.try_lock();
  if (!guard) return std::nullopt;
  bool closed = false;
  std::optional<Item> item = state.receiver.try_recv(closed);
  if (item) return std::optional<std::optional<Item>>(std::move(item));
  if (closed) return std::optional<std::optional<Item>>(std::optional<Item>());
  return std::nullopt;
}

// __next__: the next item converted, or null without an error at the end
// (StopIteration). The wait runs with the interpreter lock released.
template <class Item>
PyObject* next_blocking(PyObject* self, ReceiverPtr<Item> state, py::Ref (*convert)(Item)) {
  return py::entry([&]() -> PyObject* {
    std::optional<std::optional<Item>> ready = receive_ready(*state);
    std::optional<Item> item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = py::detail::run_blocking(receive_one(state));
    }
    if (!item) return nullptr;
    return convert(std::move(*item)).release();
  });
}

// The awaitable of one receive: an item waiting is taken at the first step;
// otherwise the receive runs as a task on the shared runtime, which wakes the
// event loop when it ends. Dropping it drops only the pending receive.
template <class Item>
class ReceiveCall final : public py::PendingCall {
 public:
  ReceiveCall(ReceiverPtr<Item> state, py::Ref (*convert)(Item)) : state_(std::move(state)), convert_(convert) {}

  void start() override {
    if (auto ready = receive_ready(*state_)) {
      ready_ = std::move(ready);
      return;
    }
    handle_ = rt::spawn(core::shared_runtime(), receive_one(state_), /*abort_on_drop=*/true);
  }
  bool done() const override { return ready_.has_value() || (handle_ && handle_.ready()); }
  void on_done(rt::UniqueFunction<void()> callback) override {
    if (ready_) {
      callback();
      return;
    }
    handle_.on_ready(std::move(callback));
  }
  py::Ref finish() override {
    std::optional<Item> item;
    if (ready_) {
      item = std::move(*ready_);
    } else {
      auto outcome = handle_.take();
      handle_.detach();
      item = std::move(outcome.take());
    }
    if (!item) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      py::throw_error_already_set();
    }
    return convert_(std::move(*item));
  }
  void drop() override {
    if (!handle_) return;
    handle_.abort();
    handle_.detach();
  }

 private:
  ReceiverPtr<Item> state_;
  py::Ref (*convert_)(Item);
  std::optional<std::optional<Item>> ready_;
  rt::JoinHandle<std::optional<Item>> handle_;
};

// The iterator slots of a stream class (Handle) and the receive of its hidden
// companion (Next), both holding the same receiver `state`.
template <class Handle, class Next, class Item, py::Ref (*Convert)(Item), const char* RecvQualname>
struct StreamSlots {
  // __next__
  static PyObject* next(PyObject* self) {
    auto state = py::value_of<Handle>(self).state;
    return next_blocking<Item>(self, std::move(state), Convert);
  }
  // Next.recv(): an awaitable that receives exactly one item.
  static PyObject* recv(PyObject* self, PyObject*) {
    return py::entry([&]() -> py::Ref {
      auto state = py::value_of<Next>(self).state;
      return py::make_coroutine(std::make_unique<ReceiveCall<Item>>(std::move(state), Convert), "recv", RecvQualname);
    });
  }
  // __anext__: the companion's recv(), returned from the slot itself.
  static PyObject* anext(PyObject* self) {
    return py::entry([&]() -> py::Ref {
      py::Ref companion = py::wrap(Next{py::value_of<Handle>(self).state});
      return py::Ref::check(PyObject_CallMethod(companion.get(), "recv", nullptr));
    });
  }
};

}  // namespace quorvel::bindings
