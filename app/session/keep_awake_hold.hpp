// What a keep-awake loop takes from whoever holds the session it polls.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/runtime/signal.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"

namespace quorvel::session {

// The sandbox a loop was started through: whether its VM still runs, and the
// signal its suspend or terminate raises before the service call.
struct SandboxWatch {
  std::function<bool()> still_running;
  std::shared_ptr<rt::Signal> released;
};

struct KeepAwakeHold {
  Session session;
  std::optional<Duration> idle_window;  // the launch's, through a sandbox that launched
  std::optional<SandboxWatch> watch;    // none for a session held directly
};

}  // namespace quorvel::session
