// Tasks: lazily started C++20 coroutines driven by an Executor.
//
// A Task<T> runs only when awaited by another task or spawned as the root of a
// task tree. A root task is resumed by the executor's worker threads; whenever
// it suspends at a leaf (a timer, a socket, a lock: see `suspend`), the leaf is
// handed a Waker that resumes the task on the executor. Aborting a root task
// destroys its coroutine frames at the leaf where it is suspended (or the next
// one it reaches), after running the leaf's cancel hook, so an aborted
// operation stops at its next suspension point and its destructors run.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app/runtime/unique_function.hpp"
#include "domain/panic.hpp"

namespace quorvel::rt {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(UniqueFunction<void()> job) = 0;
  // Posts the job that resumes a woken task. An executor may run it next on
  // the calling worker, where the waker's data is still warm.
  virtual void post_woken(UniqueFunction<void()> job) { post(std::move(job)); }
  // False for a runtime that drives everything on one thread: blocking one of
  // its threads on another task would stop it for good.
  virtual bool multi_threaded() const { return true; }
  // A worker thread is about to block (a blocking call made from a callback
  // that runs on it): the executor keeps its capacity meanwhile.
  virtual void enter_blocking() {}
  virtual void leave_blocking() {}
};

// The executor whose worker is running the calling thread, or null.
Executor* current_executor();

// Marks the calling thread as a worker of `executor` for its lifetime.
class WorkerScope {
 public:
  explicit WorkerScope(Executor* executor);
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  Executor* previous_;
};

class TaskContext;

// Resumes the task suspended at the leaf that was handed this waker. Waking
// more than once, or after the task moved on or was aborted, does nothing.
class Waker {
 public:
  Waker() = default;
  void wake() const;
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  friend class TaskContext;
  Waker(std::shared_ptr<TaskContext> ctx, std::uint64_t generation)
      : ctx_(std::move(ctx)), generation_(generation) {}
  std::shared_ptr<TaskContext> ctx_;
  std::uint64_t generation_ = 0;
};

// Runs when a task is aborted while suspended at a leaf: it stops the leaf's
// pending work (cancels a timer, closes a socket, leaves a wait queue).
using CancelHook = UniqueFunction<void()>;

// A non-owning reference to a callable, for the duration of one call.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f) : obj_(&f), call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(std::forward<Args>(a)...); }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  explicit TaskContext(Executor& executor) : executor_(executor) {}
  Executor& executor() const { return executor_; }

  // Called from a leaf's await_suspend. Returns true: the coroutine is suspended.
  bool suspend_leaf(std::coroutine_handle<> at, FunctionRef<CancelHook(Waker)> start);

  // Root protocol (used by spawn).
  void launch(std::coroutine_handle<> root, UniqueFunction<void()> on_aborted);
  void root_finished();
  void abort();

 private:
  friend class Waker;
  enum class State { Created, Queued, Running, Suspended, Aborting, Done };
  void run_first();
  void resume_if(std::uint64_t generation);
  void finish_abort(CancelHook hook);

  Executor& executor_;
  std::mutex mutex_;
  State state_ = State::Created;
  bool abort_requested_ = false;
  std::uint64_t generation_ = 0;
  std::coroutine_handle<> root_;
  std::coroutine_handle<> resume_point_;
  CancelHook cancel_;
  UniqueFunction<void()> on_aborted_;
};

// The task context of the task running on the calling thread, or null.
TaskContext* current_task_context();

// The exception being handled, to keep for whoever awaits the task. One that
// cannot be kept goes on instead: a foreign exception, such as the unwinding
// that ends a thread (pthread_exit, or Python ending a thread that reaches
// for the interpreter lock while the interpreter shuts down).
inline std::exception_ptr hold_current_exception() {
  std::exception_ptr held = std::current_exception();
  if (!held) throw;
  return held;
}

namespace detail {

struct PromiseBase {
  TaskContext* ctx = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() { exception = hold_current_exception(); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  void return_void() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskPromise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using value_type = T;

  Task() = default;
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> h) : h_(h) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h_.promise().ctx = parent.promise().ctx;
      h_.promise().continuation = parent;
      return h_;
    }
    T await_resume() {
      auto& p = h_.promise();
      if (p.exception) std::rethrow_exception(p.exception);
      if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

   private:
    std::coroutine_handle<promise_type> h_;
  };

  // A task is awaited as a named local (`auto op = f(a, b); co_await op;`).
  // GCC 12 destroys twice a temporary of aggregate type (a lambda's closure,
  // a braced struct) made inside a co_await expression, and a task's
  // arguments are often such temporaries; awaiting a temporary task does not
  // compile, so they stay in a statement of their own.
  Awaiter operator co_await() & noexcept { return Awaiter(h_); }
  void operator co_await() && = delete;

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Suspends the calling task at a leaf, awaited as a named local like a task
// (`auto leaf = suspend(...); co_await leaf;`). `start(waker)` begins the leaf's work,
// arranges for waker.wake() when it is done and returns the hook that cancels
// it (or an empty hook). The leaf's outcome travels in state `start` captured.
template <class Start>
class SuspendAwaiter {
 public:
  explicit SuspendAwaiter(Start start) : start_(std::move(start)) {}

  class Awaiter {
   public:
    explicit Awaiter(Start& start) : start_(start) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      TaskContext* ctx = h.promise().ctx;
      if (ctx == nullptr) throw Panic("a leaf was awaited outside a spawned task");
      auto call = [this](Waker w) -> CancelHook { return CancelHook(start_(std::move(w))); };
      return ctx->suspend_leaf(h, FunctionRef<CancelHook(Waker)>(call));
    }
    void await_resume() const noexcept {}

   private:
    Start& start_;
  };
  Awaiter operator co_await() & noexcept { return Awaiter(start_); }
  void operator co_await() && = delete;

 private:
  Start start_;
};

template <class Start>
SuspendAwaiter<Start> suspend(Start start) {
  return SuspendAwaiter<Start>(std::move(start));
}

// Yields the worker: the task continues on the executor after other jobs.
inline auto yield_now() {
  return suspend([](Waker w) {
    w.wake();
    return CancelHook{};
  });
}

// How a spawned task ended.
struct Cancelled {};

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class Outcome {
 public:
  explicit Outcome(ValueOf<T> v) : v_(std::in_place_index<0>, std::move(v)) {}
  explicit Outcome(std::exception_ptr panic) : v_(std::in_place_index<1>, std::move(panic)) {}
  explicit Outcome(Cancelled) : v_(std::in_place_index<2>) {}

  bool has_value() const { return v_.index() == 0; }
  bool panicked() const { return v_.index() == 1; }
  bool cancelled() const { return v_.index() == 2; }
  ValueOf<T>& value() { return std::get<0>(v_); }
  std::exception_ptr panic() const { return std::get<1>(v_); }

  // The value; a panic is rethrown; a cancellation becomes a Panic.
  ValueOf<T> take();

 private:
  std::variant<ValueOf<T>, std::exception_ptr, Cancelled> v_;
};

[[noreturn]] void throw_ended_without_result(const char* why);

template <class T>
ValueOf<T> Outcome<T>::take() {
  if (panicked()) std::rethrow_exception(panic());
  if (cancelled()) throw_ended_without_result("task was cancelled");
  return std::move(value());
}

template <class T>
class JoinState {
 public:
  void complete(Outcome<T> outcome) {
    UniqueFunction<void()> callback;
    {
      std::lock_guard lock(mutex_);
      outcome_.emplace(std::move(outcome));
      callback = std::move(on_ready_);
      ready_.store(true, std::memory_order_release);
    }
    ready_.notify_all();
    if (callback) callback();
  }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void wait() const {
    while (!ready_.load(std::memory_order_acquire)) ready_.wait(false, std::memory_order_acquire);
  }
  // Calls `callback` once the task has ended (at once, on this thread, if it has).
  void on_ready(UniqueFunction<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome_) {
        on_ready_ = std::move(callback);
        return;
      }
    }
    callback();
  }
  Outcome<T> take() {
    std::lock_guard lock(mutex_);
    return std::move(*outcome_);
  }

 private:
  std::mutex mutex_;
  std::optional<Outcome<T>> outcome_;
  UniqueFunction<void()> on_ready_;
  std::atomic<bool> ready_{false};
};

namespace detail {

struct RootTask {
  struct promise_type : PromiseBase {
    std::shared_ptr<TaskContext> keep;
    RootTask get_return_object() { return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    void return_void() noexcept {}
    struct Final {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto ctx = std::move(h.promise().keep);
        ctx->root_finished();
        h.destroy();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
RootTask run_root(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  std::optional<Outcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      outcome.emplace(std::monostate{});
    } else {
      outcome.emplace(co_await task);
    }
  } catch (...) {
    outcome.emplace(hold_current_exception());
  }
  state->complete(std::move(*outcome));
}

}  // namespace detail

// The handle of a spawned task. Dropping it aborts the task when
// `abort_on_drop` is set, and otherwise leaves the task running to its end.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<JoinState<T>> state, std::shared_ptr<TaskContext> ctx, bool abort_on_drop)
      : state_(std::move(state)), ctx_(std::move(ctx)), abort_on_drop_(abort_on_drop) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    ctx_ = std::move(other.ctx_);
    abort_on_drop_ = other.abort_on_drop_;
    return *this;
  }
  ~JoinHandle() { drop(); }

  explicit operator bool() const { return state_ != nullptr; }
  bool ready() const { return state_->ready(); }
  void wait() const { state_->wait(); }
  void on_ready(UniqueFunction<void()> callback) { state_->on_ready(std::move(callback)); }
  Outcome<T> take() { return state_->take(); }
  void abort() {
    if (ctx_) ctx_->abort();
  }
  void set_abort_on_drop(bool on) { abort_on_drop_ = on; }
  // Forgets the task without aborting it.
  void detach() {
    state_.reset();
    ctx_.reset();
  }

 private:
  void drop() {
    if (abort_on_drop_ && ctx_ && state_ && !state_->ready()) ctx_->abort();
    state_.reset();
    ctx_.reset();
  }
  std::shared_ptr<JoinState<T>> state_;
  std::shared_ptr<TaskContext> ctx_;
  bool abort_on_drop_ = true;
};

template <class T>
JoinHandle<T> spawn(Executor& executor, Task<T> task, bool abort_on_drop = true) {
  auto state = std::make_shared<JoinState<T>>();
  auto ctx = std::make_shared<TaskContext>(executor);
  auto root = detail::run_root<T>(std::move(task), state);
  root.handle.promise().ctx = ctx.get();
  root.handle.promise().keep = ctx;
  ctx->launch(root.handle, [state] { state->complete(Outcome<T>(Cancelled{})); });
  return JoinHandle<T>(std::move(state), std::move(ctx), abort_on_drop);
}

// Spawns on the executor running the calling thread's task.
template <class T>
JoinHandle<T> spawn(Task<T> task, bool abort_on_drop = true) {
  Executor* ex = current_executor();
  if (ex == nullptr) throw Panic("spawn needs a runtime: no executor runs on this thread");
  return spawn(*ex, std::move(task), abort_on_drop);
}

// Awaits a spawned task from another task; one that has ended is taken at
// once, without suspending and queueing the caller again.
template <class T>
Task<Outcome<T>> join(JoinHandle<T>& handle) {
  if (handle.ready()) co_return handle.take();
  auto leaf = suspend([&handle](Waker w) {
    handle.on_ready([w] { w.wake(); });
    return CancelHook{};
  });
  co_await leaf;
  co_return handle.take();
}

// Runs the task on `executor` and blocks the calling thread until it ends. A
// worker thread of a multi-threaded executor lends its place to a stand-in
// while it waits; on a single-threaded one this is a broken invariant.
template <class T>
Outcome<T> block_on(Executor& executor, Task<T> task) {
  Executor* here = current_executor();
  if (here != nullptr && !here->multi_threaded())
    throw Panic("can call blocking only when running on the multi-threaded runtime");
  auto handle = spawn(executor, std::move(task), /*abort_on_drop=*/false);
  if (here != nullptr && !handle.ready()) {
    here->enter_blocking();
    handle.wait();
    here->leave_blocking();
  } else {
    handle.wait();
  }
  return handle.take();
}

}  // namespace quorvel::rt
