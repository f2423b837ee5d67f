// What a Python Session object holds, and the session lock around it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/runtime/mutex.hpp"
#include "app/runtime/task.hpp"
#include "app/session/keep_awake_hold.hpp"
#include "app/session/session.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {
class SandboxShared;
// The sandbox's current session, read under its lock, which is released at once.
rt::Task<Result<session::Session>> sandbox_session(std::shared_ptr<SandboxShared> shared);
// The sandbox's running session for a keep-awake loop, with the launch's idle
// window and the sandbox's watch; refused when the VM is not running.
rt::Task<Result<session::KeepAwakeHold>> sandbox_keep_awake_hold(std::shared_ptr<SandboxShared> shared);
}  // namespace quorvel::sandbox

namespace quorvel::session {

// The session a Python object addresses: a session of its own, or whatever
// session a sandbox holds at the time of the call.
class Held {
 public:
  using Resolver = std::function<rt::Task<Result<Session>>()>;
  using KeepAwakeResolver = std::function<rt::Task<Result<KeepAwakeHold>>()>;

  static Held own(Session session) { return Held(std::move(session), nullptr, nullptr); }
  static Held in_sandbox(std::shared_ptr<sandbox::SandboxShared> sandbox) {
    return Held(
        std::nullopt, [sandbox] { return sandbox::sandbox_session(sandbox); },
        [sandbox] { return sandbox::sandbox_keep_awake_hold(sandbox); });
  }

  // The session of its own; none when held through a sandbox.
  const std::optional<Session>& own() const { return own_; }

  // The session a call reaches: its own (a copy of the shared handle), or the
  // sandbox's current one, or the sandbox's refusal when it holds none.
  rt::Task<Result<Session>> session() const;
  // What a keep-awake loop polls: its own session, or the sandbox's running one.
  rt::Task<Result<KeepAwakeHold>> keep_awake_hold() const;

 private:
  Held(std::optional<Session> own, Resolver through, KeepAwakeResolver keep_awake)
      : own_(std::move(own)), through_(std::move(through)), keep_awake_(std::move(keep_awake)) {}
  std::optional<Session> own_;
  Resolver through_;
  KeepAwakeResolver keep_awake_;
};

// The value of a Python Session object: its Held value behind the session's
// asynchronous lock. An operation takes the lock only to copy what it needs
// and lets go before it sends anything.
class HeldSession {
 public:
  explicit HeldSession(Held held) : state_(std::make_shared<State>(std::move(held))) {}

  rt::Mutex& lock() const { return state_->lock; }
  // Read it only while holding lock().
  const Held& held() const { return state_->held; }

 private:
  struct State {
    explicit State(Held h) : held(std::move(h)) {}
    rt::Mutex lock;
    Held held;
  };
  std::shared_ptr<State> state_;
};

// Copies the Held value under the session lock, then resolves its session.
rt::Task<Result<Session>> resolve(HeldSession holder);
// The same for a keep-awake loop.
rt::Task<Result<KeepAwakeHold>> resolve_keep_awake(HeldSession holder);

}  // namespace quorvel::session
