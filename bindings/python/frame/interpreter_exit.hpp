// The interpreter's exit as seen by threads that reach into it from outside.
//
// Once the interpreter finalizes, any thread other than the finalizing one
// that takes its lock is ended on the spot (pthread_exit). The unwinding that
// follows runs our lock guards' destructors in the middle of their work: a
// runtime worker would release a lock it no longer holds (a fatal error), a
// Python thread coming back from a blocking call would unwind through a
// destructor that may not throw (std::terminate). So the module registers an
// exit handler, which runs before finalization starts, and from then on:
//  - threads Python does not know (runtime workers) are refused the lock:
//    they skip their Python work (a wakeup nobody awaits any more, a callback);
//  - those already holding it are waited for, with the lock released;
//  - any other thread that would take the lock back (a daemon thread
//    returning from a blocking call) parks for good instead, as the process
//    is about to end; the thread running the exit is never parked;
//  - a thread ended all the same, because Python code run inside one of our
//    calls took the lock back, parks for good where it would leave our code.
#pragma once

namespace quorvel::py {

// Registers the exit handler; called once when a module executes (lock held).
void install_exit_guard();

namespace exit_guard {

// A thread Python does not know is about to take the lock. False once the
// interpreter is exiting: the caller must not touch Python.
bool enter_foreign();
void leave_foreign();

// A thread that released the lock is about to take it back. Parks the
// thread for good once the interpreter is past the point of no return.
void before_retake();
void after_retake();

// A thread the interpreter is ending (its unwinding reached one of our entry
// points) waits out the process there.
[[noreturn]] void park_ended_thread();

}  // namespace exit_guard
}  // namespace quorvel::py
