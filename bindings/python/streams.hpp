// Receiving from an output iterator (ExecStream, ByteStream): one item at a
// time under the receiver lock, blocking or awaitable, and the iterator
// slots of a stream class and its hidden companion.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/coroutine.hpp"
#include "bindings/python/frame/interruptible_wait.hpp"
#include "core/shared_runtime.hpp"

namespace quorvel::bindings {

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

// One item for a thread outside the runtime, which waits for it itself (the
// interpreter lock released) rather than through a task on a worker: the
// sender wakes it as it queues the item. A runtime worker (a callback calling
// in) only takes what is ready. Outer none: another reader holds the receiver,
// or nothing is ready for a worker. Throws the exception of a signal handler
// that ended the wait.
template <class Item>
std::optional<std::optional<Item>> receive_waiting(ReceiverState<Item>& state) {
  if (rt::current_executor() != nullptr) return receive_ready(state);
  auto guard = state.lock.try_lock();
  if (!guard) return std::nullopt;
  bool closed = false;
  std::optional<Item> item = state.receiver.try_recv(closed);
  if (item) return std::optional<std::optional<Item>>(std::move(item));
  if (closed) return std::optional<std::optional<Item>>(std::optional<Item>());
  // Nothing yet: sleep until the sender queues. The pump hands over what it
  // has at hand in one go and wakes this thread once for all of it, so a
  // reader that looked again before sleeping would only burn the CPU.
  for (;;) {
    auto arrived = std::make_shared<py::Completion>();
    item = state.receiver.try_recv_or_notify(closed, [arrived] { arrived->set(); });
    if (item) return std::optional<std::optional<Item>>(std::move(item));
    if (closed) return std::optional<std::optional<Item>>(std::optional<Item>());
    if (!py::wait_interruptibly(*arrived)) {
      state.receiver.forget_notify();
      py::throw_error_already_set();
    }
  }
}

// __next__: the next item converted, or null without an error at the end
// (StopIteration). The wait runs with the interpreter lock released.
template <class Item>
PyObject* next_blocking(PyObject* self, ReceiverPtr<Item> state, py::Ref (*convert)(Item)) {
  return py::entry([&]() -> PyObject* {
    std::optional<std::optional<Item>> ready = receive_waiting(*state);
    std::optional<Item> item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = py::run_blocking(receive_one(state));
    }
    if (!item) return nullptr;
    return convert(std::move(*item)).release();
  });
}

// The awaitable of one receive: an item waiting is taken at the first step;
// otherwise, holding the receiver, it waits on the channel, whose sender wakes
// the event loop as it queues the item; with the receiver held by another
// reader, the receive runs as a task on the shared runtime, which wakes the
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
    if (auto guard = state_->lock.try_lock()) {
      auto waiting = std::make_shared<Waiting>();
      bool closed = false;
      std::optional<Item> item = state_->receiver.try_recv_or_notify(closed, [waiting] { waiting->arrive(); });
      if (item) {
        ready_.emplace(std::move(item));
      } else if (closed) {
        ready_.emplace(std::optional<Item>());
      } else {
        guard_ = std::move(*guard);
        waiting_ = std::move(waiting);
      }
      return;
    }
    handle_ = rt::spawn(core::shared_runtime(), receive_one(state_), /*abort_on_drop=*/true);
  }
  bool done() const override {
    return ready_.has_value() || (waiting_ && waiting_->has_arrived()) || (handle_ && handle_.ready());
  }
  void on_done(rt::UniqueFunction<void()> callback) override {
    if (ready_) {
      callback();
      return;
    }
    if (waiting_) {
      waiting_->when_arrived(std::move(callback));
      return;
    }
    handle_.on_ready(std::move(callback));
  }
  py::Ref finish() override {
    std::optional<Item> item;
    if (ready_) {
      item = std::move(*ready_);
    } else if (waiting_) {
      // Woken by a value queued or the sender gone; the receiver held all
      // along, so the value is still there.
      bool closed = false;
      item = state_->receiver.try_recv(closed);
      waiting_.reset();
      guard_ = rt::Mutex::Guard();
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
    if (waiting_) {
      state_->receiver.forget_notify();
      waiting_.reset();
      guard_ = rt::Mutex::Guard();
      return;
    }
    if (!handle_) return;
    handle_.abort();
    handle_.detach();
  }

 private:
  // A wait on the channel: the sender's notify marks it and calls the
  // callback the coroutine left, whichever comes second.
  class Waiting {
   public:
    void arrive() {
      rt::UniqueFunction<void()> callback;
      {
        std::lock_guard lock(mutex_);
        arrived_ = true;
        callback = std::move(callback_);
      }
      if (callback) callback();
    }
    void when_arrived(rt::UniqueFunction<void()> callback) {
      {
        std::lock_guard lock(mutex_);
        if (!arrived_) {
          callback_ = std::move(callback);
          return;
        }
      }
      callback();
    }
    bool has_arrived() const {
      std::lock_guard lock(mutex_);
      return arrived_;
    }

   private:
    mutable std::mutex mutex_;
    bool arrived_ = false;
    rt::UniqueFunction<void()> callback_;
  };

  ReceiverPtr<Item> state_;
  py::Ref (*convert_)(Item);
  std::optional<std::optional<Item>> ready_;
  rt::Mutex::Guard guard_;  // the receiver, held while waiting on the channel
  std::shared_ptr<Waiting> waiting_;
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
