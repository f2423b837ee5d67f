// A bounded channel between one sending task and one receiving task: the
// sender waits while the queue holds `capacity` values, the receiver while it
// is empty. A waiting receiver is woken by the first value sent; a waiting
// sender only once the receiver has taken the queue down to half, so values
// cross in batches rather than one hand-off each. Dropping the sender closes
// the channel (the receiver drains the queue and then sees the end); dropping
// the receiver makes every later send fail.
//
//   auto [tx, rx] = rt::channel<Item>(capacity);
//   auto sending = tx.send(item);  bool delivered = co_await sending;
//   auto receiving = rx.recv();    std::optional<Item> got = co_await receiving;
//
// Either side may be moved between tasks, but each is used by one task at a
// time (callers serialise receivers with a lock). A thread outside the runtime
// may receive too, waiting on its own (see Receiver::try_recv_or_notify).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/runtime/task.hpp"
#include "app/runtime/unique_function.hpp"

namespace quorvel::rt {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}
  // The value at the head of the queue, taken; wakes a waiting sender once
  // the queue is down to half. Called under the lock; the waker returned is
  // woken after it.
  T take(Waker& wake) {
    T value = std::move(queue.front());
    queue.pop_front();
    if (queue.size() <= capacity / 2 && sender_waiting) {
      wake = std::move(sender_waiting);
      sender_waiting = Waker{};
    }
    return value;
  }
  bool full() const { return queue.size() >= capacity; }

  // Whoever waits for a value, taken under the lock to be woken after it.
  struct ReceiverWake {
    Waker task;
    UniqueFunction<void()> thread;
    void operator()() {
      if (task) task.wake();
      if (thread) thread();
    }
  };
  ReceiverWake take_receiver_wake() {
    return ReceiverWake{std::exchange(receiver_waiting, Waker{}), std::exchange(receiver_notify, {})};
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  Waker receiver_waiting;  // a receiver suspended on an empty queue
  // A receiving thread waiting on an empty queue outside the runtime: called
  // once, by the thread that sends a value or drops the sender.
  UniqueFunction<void()> receiver_notify;
  Waker sender_waiting;    // a sender suspended on a full queue
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Waits for room, then puts `value` in the queue. False when the receiver
  // is gone (the value is dropped).
  Task<bool> send(T value) {
    auto state = state_;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) co_return false;
        if (!state->full()) {
          state->queue.push_back(std::move(value));
          auto wake = state->take_receiver_wake();
          lock.unlock();
          wake();
          co_return true;
        }
      }
      auto leaf = suspend([state](Waker w) -> CancelHook {
        {
          std::lock_guard lock(state->mutex);
          if (state->full() && !state->receiver_gone) {
            state->sender_waiting = std::move(w);
            return [state] {
              std::lock_guard again(state->mutex);
              state->sender_waiting = Waker{};
            };
          }
        }
        w.wake();  // room already (or nobody to send to): look again
        return CancelHook{};
      });
      co_await leaf;
    }
  }

  // Puts all of `values` in the queue, in order, waiting for room as often
  // as needed; a waiting receiver is woken once per batch that fits. False
  // when the receiver is gone (the values not yet queued are dropped).
  Task<bool> send_all(std::vector<T> values) {
    auto state = state_;
    std::size_t next = 0;
    while (next < values.size()) {
      {
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) co_return false;
        if (!state->full()) {
          while (next < values.size() && !state->full()) state->queue.push_back(std::move(values[next++]));
          auto wake = state->take_receiver_wake();
          lock.unlock();
          wake();
          continue;
        }
      }
      auto leaf = suspend([state](Waker w) -> CancelHook {
        {
          std::lock_guard lock(state->mutex);
          if (state->full() && !state->receiver_gone) {
            state->sender_waiting = std::move(w);
            return [state] {
              std::lock_guard again(state->mutex);
              state->sender_waiting = Waker{};
            };
          }
        }
        w.wake();
        return CancelHook{};
      });
      co_await leaf;
    }
    co_return true;
  }

  // Whether the receiving end was dropped.
  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  void close() {
    if (!state_) return;
    typename detail::ChannelState<T>::ReceiverWake wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      wake = state_->take_receiver_wake();
    }
    wake();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; none once the sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      std::optional<T> got;
      {
        std::unique_lock lock(state->mutex);
        if (!state->queue.empty()) {
          Waker wake;
          got.emplace(state->take(wake));
          lock.unlock();
          if (wake) wake.wake();
          co_return got;
        }
        if (state->sender_gone) co_return std::nullopt;
      }
      auto leaf = suspend([state](Waker w) -> CancelHook {
        {
          std::lock_guard lock(state->mutex);
          if (state->queue.empty() && !state->sender_gone) {
            state->receiver_waiting = std::move(w);
            return [state] {
              std::lock_guard again(state->mutex);
              state->receiver_waiting = Waker{};
            };
          }
        }
        w.wake();
        return CancelHook{};
      });
      co_await leaf;
    }
  }

  // A value already in the queue, without waiting; none when empty.
  // `closed` tells whether the sender is gone.
  std::optional<T> try_recv(bool& closed) {
    Waker wake;
    std::optional<T> got;
    {
      std::lock_guard lock(state_->mutex);
      closed = state_->sender_gone;
      if (state_->queue.empty()) return std::nullopt;
      got.emplace(state_->take(wake));
    }
    if (wake) wake.wake();
    return got;
  }

  // As try_recv; but when the queue is empty and the sender still there,
  // `notify` is kept, to be called once (by the sending thread, with no lock
  // held) when a value comes or the sender goes. For a thread that waits
  // outside the runtime: no task need run to take the value to it. A notify
  // not yet called is replaced by the next one, or dropped by forget_notify.
  std::optional<T> try_recv_or_notify(bool& closed, UniqueFunction<void()> notify) {
    Waker wake;
    std::optional<T> got;
    {
      std::lock_guard lock(state_->mutex);
      closed = state_->sender_gone;
      if (state_->queue.empty()) {
        if (!closed) state_->receiver_notify = std::move(notify);
        return std::nullopt;
      }
      got.emplace(state_->take(wake));
    }
    if (wake) wake.wake();
    return got;
  }

  void forget_notify() {
    UniqueFunction<void()> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(state_->receiver_notify);
  }

  void close() {
    if (!state_) return;
    Waker wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);  // destroyed outside the lock
      wake = std::move(state_->sender_waiting);
      state_->sender_waiting = Waker{};
    }
    if (wake) wake.wake();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 1) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvel::rt
