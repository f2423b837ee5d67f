// An asynchronous mutex: tasks wait for it without blocking a thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "app/runtime/task.hpp"

namespace quorvel::rt {

class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return mutex_ != nullptr; }
    void release();

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : mutex_(m) {}
    Mutex* mutex_ = nullptr;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // One immediate attempt.
  std::optional<Guard> try_lock();
  // Waits in FIFO order. An aborted waiter leaves the queue, and hands the
  // lock on if it had just been granted it.
  Task<Guard> lock();

 private:
  struct Waiter {
    Waker waker;
    bool granted = false;
  };
  void unlock();

  std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorvel::rt
