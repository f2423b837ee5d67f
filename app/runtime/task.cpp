#include "app/runtime/task.hpp"

namespace quorvel::rt {
namespace {

thread_local Executor* t_executor = nullptr;
thread_local TaskContext* t_task = nullptr;

// Marks the task being resumed on this thread, for spawns made from inside it.
class RunningScope {
 public:
  explicit RunningScope(TaskContext* ctx) : previous_(t_task) { t_task = ctx; }
  ~RunningScope() { t_task = previous_; }

 private:
  TaskContext* previous_;
};

}  // namespace

Executor* current_executor() { return t_executor; }
TaskContext* current_task_context() { return t_task; }

WorkerScope::WorkerScope(Executor* executor) : previous_(t_executor) { t_executor = executor; }
WorkerScope::~WorkerScope() { t_executor = previous_; }

void throw_ended_without_result(const char* why) {
  throw Panic(std::string("a task on the shared runtime ended without a result: ") + why);
}

void Waker::wake() const {
  if (!ctx_) return;
  ctx_->executor_.post_woken([ctx = ctx_, generation = generation_] { ctx->resume_if(generation); });
}

void TaskContext::launch(std::coroutine_handle<> root, UniqueFunction<void()> on_aborted) {
  {
    std::lock_guard lock(mutex_);
    root_ = root;
    on_aborted_ = std::move(on_aborted);
    state_ = State::Queued;
  }
  executor_.post([self = shared_from_this()] { self->run_first(); });
}

void TaskContext::run_first() {
  std::unique_lock lock(mutex_);
  if (state_ != State::Queued) return;
  if (abort_requested_) {
    state_ = State::Aborting;
    lock.unlock();
    finish_abort(CancelHook{});
    return;
  }
  state_ = State::Running;
  auto root = root_;
  lock.unlock();
  RunningScope scope(this);
  root.resume();
}

bool TaskContext::suspend_leaf(std::coroutine_handle<> at, FunctionRef<CancelHook(Waker)> start) {
  std::unique_lock lock(mutex_);
  if (abort_requested_) {
    state_ = State::Aborting;
    lock.unlock();
    executor_.post([self = shared_from_this()] { self->finish_abort(CancelHook{}); });
    return true;
  }
  ++generation_;
  state_ = State::Suspended;
  resume_point_ = at;
  // The leaf starts under the lock: a wake it triggers at once is queued on
  // the executor and cannot resume the frame before this call has returned.
  cancel_ = start(Waker(shared_from_this(), generation_));
  return true;
}

void TaskContext::resume_if(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Suspended || generation != generation_) return;
  state_ = State::Running;
  CancelHook finished_leaf = std::move(cancel_);
  auto at = resume_point_;
  lock.unlock();
  finished_leaf = CancelHook{};
  RunningScope scope(this);
  at.resume();
}

void TaskContext::root_finished() {
  std::lock_guard lock(mutex_);
  state_ = State::Done;
  root_ = {};
  resume_point_ = {};
}

void TaskContext::abort() {
  std::unique_lock lock(mutex_);
  if (abort_requested_ || state_ == State::Done || state_ == State::Aborting) {
    abort_requested_ = true;
    return;
  }
  abort_requested_ = true;
  if (state_ != State::Suspended) return;  // Queued or Running: seen at the next leaf.
  state_ = State::Aborting;
  CancelHook hook = std::move(cancel_);
  lock.unlock();
  executor_.post([self = shared_from_this(), hook = std::move(hook)]() mutable { self->finish_abort(std::move(hook)); });
}

void TaskContext::finish_abort(CancelHook hook) {
  if (hook) hook();
  std::coroutine_handle<> root;
  UniqueFunction<void()> on_aborted;
  {
    std::lock_guard lock(mutex_);
    root = std::exchange(root_, {});
    on_aborted = std::move(on_aborted_);
  }
  // Destroying the root frame destroys every frame it awaits, down to the leaf.
  // The root's promise holds a reference to this context; keep one of our own.
  auto self = shared_from_this();
  if (root) root.destroy();
  {
    std::lock_guard lock(mutex_);
    state_ = State::Done;
  }
  if (on_aborted) on_aborted();
}

}  // namespace quorvel::rt
