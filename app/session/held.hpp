// What a Python Session object holds, and the session lock around it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/runtime/mutex.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {
class SandboxShared;
// The sandbox's current session, read under its lock, which is released at once.
rt::Task<Result<session::Session>> sandbox_session(std::shared_ptr<SandboxShared> shared);
}  // namespace quorvel::sandbox

namespace quorvel::session {

// The session a Python object addresses: a session of its own, or whatever
// session a sandbox holds at the time of the call.
class Held {
 public:
  using Resolver = std::function<rt::Task<Result<Session>>()>;

  static Held own(Session session) { return Held(std::move(session), nullptr); }
  static Held in_sandbox(std::shared_ptr<sandbox::SandboxShared> sandbox) {
    return Held(std::nullopt, [sandbox = std::move(sandbox)] { return sandbox::sandbox_session(sandbox); });
  }

  // The session of its own; none when held through a sandbox.
  const std::optional<Session>& own() const { return own_; }

  // The session a call reaches: its own (a copy of the shared handle), or the
  // sandbox's current one, or the sandbox's refusal when it holds none.
  rt::Task<Result<Session>> session() const;

 private:
  Held(std::optional<Session> own, Resolver through) : own_(std::move(own)), through_(std::move(through)) {}
  std::optional<Session> own_;
  Resolver through_;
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

}  // namespace quorvel::session
