// Waiting for an operation from blocking code without shutting out Ctrl-C.
//
// Python runs its signal handlers on the main thread, between bytecodes; a
// thread parked in C++ runs none. So a blocking call made on the main thread
// waits in short slices with the interpreter lock released, and between two
// slices takes the lock and runs the handlers of any signals that arrived.
// A handler that raises (KeyboardInterrupt for SIGINT) ends the wait, and its
// exception is the one raised. Any other thread waits in one piece: no
// handler could run there.
//
// Which thread that is gets decided before the wait, without running Python
// code: Python code run while a signal is pending runs its handler, and the
// handler's exception would then surface inside that code instead of ending
// the wait. Between two slices only the signal check itself runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::py {

// Set once, from any thread, when the awaited operation has ended.
class Completion {
 public:
  void set();
  // Waits up to `limit` (none: for good); true once set.
  bool wait_for(std::chrono::milliseconds limit);
  void wait();

 private:
  bool spin();
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Learns which thread Python runs signal handlers on (interpreter lock held):
// the main thread now, and after os.fork() the thread that forked. Called
// when a module executes; until then every blocking wait is sliced, which
// finds no signal off the main thread and does no harm.
void learn_signal_thread();

// How long the main thread waits between two looks at pending signals.
inline constexpr std::chrono::milliseconds kSignalSlice{50};

// Waits for `done` (interpreter lock held on entry and exit, released while
// waiting). False when a signal handler raised: its exception is set.
bool wait_interruptibly(Completion& done);

}  // namespace quorvel::py
