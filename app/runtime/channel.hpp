// A bounded channel of capacity 1 between one sending task and one receiving
// task: the sender waits while the slot is full, the receiver while it is
// empty. Dropping the sender closes the channel (the receiver drains the slot
// and then sees the end); dropping the receiver makes every later send fail.
//
//   auto [tx, rx] = rt::channel<Item>();
//   auto sending = tx.send(item);  bool delivered = co_await sending;
//   auto receiving = rx.recv();    std::optional<Item> got = co_await receiving;
//
// Either side may be moved between tasks, but each is used by one task at a
// time (callers serialise receivers with a lock).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/runtime/task.hpp"

namespace quorvel::rt {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::optional<T> slot;
  bool sender_gone = false;
  bool receiver_gone = false;
  Waker receiver_waiting;  // a receiver suspended on an empty slot
  Waker sender_waiting;    // a sender suspended on a full slot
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

  // Waits for room, then puts `value` in the slot. False when the receiver
  // is gone (the value is dropped).
  Task<bool> send(T value) {
    auto state = state_;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) co_return false;
        if (!state->slot) {
          state->slot.emplace(std::move(value));
          Waker wake = std::move(state->receiver_waiting);
          state->receiver_waiting = Waker{};
          lock.unlock();
          if (wake) wake.wake();
          co_return true;
        }
      }
      auto leaf = suspend([state](Waker w) -> CancelHook {
        {
          std::lock_guard lock(state->mutex);
          if (state->slot && !state->receiver_gone) {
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

  // Whether the receiving end was dropped.
  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  void close() {
    if (!state_) return;
    Waker wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      wake = std::move(state_->receiver_waiting);
      state_->receiver_waiting = Waker{};
    }
    if (wake) wake.wake();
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

  // The next value; none once the sender is gone and the slot is empty.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      std::optional<T> got;
      {
        std::unique_lock lock(state->mutex);
        if (state->slot) {
          got.emplace(std::move(*state->slot));
          state->slot.reset();
          Waker wake = std::move(state->sender_waiting);
          state->sender_waiting = Waker{};
          lock.unlock();
          if (wake) wake.wake();
          co_return got;
        }
        if (state->sender_gone) co_return std::nullopt;
      }
      auto leaf = suspend([state](Waker w) -> CancelHook {
        {
          std::lock_guard lock(state->mutex);
          if (!state->slot && !state->sender_gone) {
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

  // A value already in the slot, without waiting; none when empty. `closed`
  // tells whether the sender is gone.
  std::optional<T> try_recv(bool& closed) {
    Waker wake;
    std::optional<T> got;
    {
      std::lock_guard lock(state_->mutex);
      closed = state_->sender_gone;
      if (!state_->slot) return std::nullopt;
      got.emplace(std::move(*state_->slot));
      state_->slot.reset();
      wake = std::move(state_->sender_waiting);
      state_->sender_waiting = Waker{};
    }
    if (wake) wake.wake();
    return got;
  }

  void close() {
    if (!state_) return;
    Waker wake;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped = std::move(state_->slot);  // destroyed outside the lock
      state_->slot.reset();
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
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvel::rt
