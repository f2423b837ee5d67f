// The awaitable every `_async` method returns.
//
// The call binds the arguments and returns a Coroutine at once; its first step
// (driven by an asyncio event loop) converts them, spawns the operation on the
// shared runtime and yields an asyncio future of the running loop, which the
// runtime completes through the loop's call_soon_threadsafe when the
// operation ends. Cancelling the awaiting task, closing the coroutine or
// dropping it aborts the operation, unless it was made to run to its end.
#pragma once

#include <memory>

#include "app/runtime/task.hpp"
#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

// The operation behind one Coroutine.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  // Converts the arguments and spawns the operation (interpreter lock held).
  virtual void start() = 0;
  virtual bool done() const = 0;
  // Calls `callback` once the operation has ended (on a runtime thread, or at
  // once on this one when it already has).
  virtual void on_done(rt::UniqueFunction<void()> callback) = 0;
  // The operation's Python result (interpreter lock held; once done).
  virtual Ref finish() = 0;
  // Lets go of the operation: aborts it, or leaves it running to its end.
  virtual void drop() = 0;
};

// A new Coroutine around `call`.
Ref make_coroutine(std::unique_ptr<PendingCall> call, const char* name, const char* qualname);

// An awaitable that answers `value` without spawning anything.
Ref ready_coroutine(Ref value, const char* name, const char* qualname);

}  // namespace quorvel::py
