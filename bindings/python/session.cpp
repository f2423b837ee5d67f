// The session group: HandlerOutcome, Health, HookObservation, IdentityStep,
// Session and session_constants.
#include "app/session/constants.hpp"
#include "app/session/health.hpp"
#include "app/session/held.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/exec.hpp"
#include "bindings/python/frame/call.hpp"
#include "core/session.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;
using session::HandlerOutcome;
using session::Health;
using session::HeldSession;
using session::HookObservation;
using session::IdentityStep;

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <class T>
PyObject* repr_of(PyObject* self) {
  return call_self<T>(self, [](T& v) { return v.repr(); });
}

// ---- HandlerOutcome ----

template <class Field>
PyObject* outcome_field(PyObject* self, Field field) {
  return call_self<HandlerOutcome>(self, [field](HandlerOutcome& o) { return o.*field; });
}

PyObject* outcome_exit_code(PyObject* self, void*) { return outcome_field(self, &HandlerOutcome::exit_code); }
PyObject* outcome_signal(PyObject* self, void*) { return outcome_field(self, &HandlerOutcome::signal); }
PyObject* outcome_timed_out(PyObject* self, void*) { return outcome_field(self, &HandlerOutcome::timed_out); }
PyObject* outcome_duration_ms(PyObject* self, void*) { return outcome_field(self, &HandlerOutcome::duration_ms); }
PyObject* outcome_error(PyObject* self, void*) { return outcome_field(self, &HandlerOutcome::error); }
PyObject* outcome_succeeded(PyObject* self, void*) {
  return call_self<HandlerOutcome>(self, [](HandlerOutcome& o) { return o.succeeded(); });
}

PyTypeObject* create_handler_outcome() {
  py::ClassSpec spec{"HandlerOutcome", "How the workload handler of one lifecycle hook ended.",
                     sizeof(py::Instance<HandlerOutcome>), py::dealloc_instance<HandlerOutcome>};
  spec.getters = {
      {"exit_code", outcome_exit_code, nullptr, "The exit code; None when the handler was killed or never started.",
       nullptr},
      {"signal", outcome_signal, nullptr, "The signal that ended it, or None.", nullptr},
      {"timed_out", outcome_timed_out, nullptr, "Whether the daemon killed it at its time budget.", nullptr},
      {"duration_ms", outcome_duration_ms, nullptr, "Milliseconds from spawn to exit or kill.", nullptr},
      {"error", outcome_error, nullptr, "Why it could not run at all (for instance \"not executable\"), or None.",
       nullptr},
      {"succeeded", outcome_succeeded, nullptr, "True exactly when it ran, exited 0 and did not time out.", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr_of<HandlerOutcome>)}};
  return py::create_type(std::move(spec));
}

// ---- HookObservation ----

PyObject* hook_hook(PyObject* self, void*) {
  return call_self<HookObservation>(self, [](HookObservation& h) { return h.hook; });
}
PyObject* hook_fired_at(PyObject* self, void*) {
  return call_self<HookObservation>(self, [](HookObservation& h) { return h.fired_at; });
}
PyObject* hook_handler(PyObject* self, void*) {
  return call_self<HookObservation>(self, [](HookObservation& h) { return h.handler; });
}

PyTypeObject* create_hook_observation() {
  py::ClassSpec spec{"HookObservation", "One lifecycle-hook invocation the daemon observed.",
                     sizeof(py::Instance<HookObservation>), py::dealloc_instance<HookObservation>};
  spec.getters = {
      {"hook", hook_hook, nullptr, "Which hook: \"ready\", \"validate\", \"run\", \"suspend\", \"resume\" or \"terminate\".",
       nullptr},
      {"fired_at", hook_fired_at, nullptr, "Seconds since the epoch, on the daemon's clock, when the hook arrived.",
       nullptr},
      {"handler", hook_handler, nullptr,
       "The workload handler's HandlerOutcome; None when the image has no handler for this hook.", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr_of<HookObservation>)}};
  return py::create_type(std::move(spec));
}

// ---- IdentityStep ----

template <class Field>
PyObject* step_field(PyObject* self, Field field) {
  return call_self<IdentityStep>(self, [field](IdentityStep& s) { return s.*field; });
}

PyObject* step_name(PyObject* self, void*) { return step_field(self, &IdentityStep::name); }
PyObject* step_outcome(PyObject* self, void*) { return step_field(self, &IdentityStep::outcome); }
PyObject* step_error(PyObject* self, void*) { return step_field(self, &IdentityStep::error); }

PyTypeObject* create_identity_step() {
  py::ClassSpec spec{"IdentityStep", "One step of the daemon's startup identity repair.",
                     sizeof(py::Instance<IdentityStep>), py::dealloc_instance<IdentityStep>};
  spec.getters = {
      {"name", step_name, nullptr,
       "\"machine-id\", \"hostname\", \"boot-id\", \"random-seed\" or \"cached-credential\".", nullptr},
      {"outcome", step_outcome, nullptr, "\"repaired\", \"not_applicable\" or \"failed\".", nullptr},
      {"error", step_error, nullptr, "The operating-system error of a failed step, or None.", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr_of<IdentityStep>)}};
  return py::create_type(std::move(spec));
}

// ---- Health ----

template <class F>
PyObject* health_get(PyObject* self, F f) {
  return call_self<Health>(self, f);
}

PyObject* health_version(PyObject* self, void*) { return health_get(self, [](Health& h) { return h.version; }); }
PyObject* health_bootstrapped(PyObject* self, void*) {
  return health_get(self, [](Health& h) { return h.bootstrapped; });
}
PyObject* health_available_bytes(PyObject* self, void*) {
  return health_get(self, [](Health& h) -> std::optional<std::uint64_t> {
    if (!h.disk) return std::nullopt;
    return h.disk->available_bytes;
  });
}
PyObject* health_reserve_bytes(PyObject* self, void*) {
  return health_get(self, [](Health& h) -> std::optional<std::uint64_t> {
    if (!h.disk) return std::nullopt;
    return h.disk->reserve_bytes;
  });
}
PyObject* health_under_pressure(PyObject* self, void*) {
  return health_get(self, [](Health& h) -> std::optional<bool> {
    if (!h.disk) return std::nullopt;
    return h.disk->under_pressure;
  });
}
PyObject* health_identity_degraded(PyObject* self, void*) {
  return health_get(self, [](Health& h) { return h.identity_degraded; });
}
PyObject* health_identity_repaired(PyObject* self, void*) {
  return health_get(self, [](Health& h) { return h.identity_repaired; });
}
PyObject* health_busy(PyObject* self, void*) { return health_get(self, [](Health& h) { return h.busy; }); }
PyObject* health_execs(PyObject* self, void*) { return health_get(self, [](Health& h) { return h.execs; }); }
PyObject* health_hooks(PyObject* self, void*) { return health_get(self, [](Health& h) { return h.hooks; }); }
PyObject* health_hooks_dropped(PyObject* self, void*) {
  return health_get(self, [](Health& h) { return h.hooks_dropped; });
}
PyObject* health_identity_steps(PyObject* self, void*) {
  return health_get(self, [](Health& h) { return h.identity_steps; });
}
PyObject* health_image_env_keys(PyObject* self, void*) {
  return health_get(self, [](Health& h) { return h.image_env_keys; });
}

PyTypeObject* create_health() {
  py::ClassSpec spec{"Health", "What the guest daemon says about itself on GET /v1/health.",
                     sizeof(py::Instance<Health>), py::dealloc_instance<Health>};
  spec.getters = {
      {"version", health_version, nullptr, "The daemon's own version.", nullptr},
      {"bootstrapped", health_bootstrapped, nullptr, "Whether the run hook has landed and the control API is open.",
       nullptr},
      {"available_bytes", health_available_bytes, nullptr,
       "Disk bytes available to an unprivileged writer; None when the daemon could not measure.", nullptr},
      {"reserve_bytes", health_reserve_bytes, nullptr,
       "Disk bytes that must stay free before a write is refused (0: the guard is off); None without a disk report.",
       nullptr},
      {"under_pressure", health_under_pressure, nullptr,
       "Whether a write would be refused right now; None without a disk report.", nullptr},
      {"identity_degraded", health_identity_degraded, nullptr, "Whether some startup identity repair step failed.",
       nullptr},
      {"identity_repaired", health_identity_repaired, nullptr,
       "False when identity repair was switched off by configuration.", nullptr},
      {"busy", health_busy, nullptr,
       "Whether some exec is still running (an exited exec awaiting its ack is not busy).", nullptr},
      {"execs", health_execs, nullptr, "How many execs are registered, in any phase.", nullptr},
      {"hooks", health_hooks, nullptr, "Every lifecycle-hook invocation observed, oldest first (a new list each read).",
       nullptr},
      {"hooks_dropped", health_hooks_dropped, nullptr, "How many hook invocations the daemon's log cap dropped.",
       nullptr},
      {"identity_steps", health_identity_steps, nullptr,
       "Each identity-repair step with its outcome (a new list each read).", nullptr},
      {"image_env_keys", health_image_env_keys, nullptr,
       "How many variables the daemon's image-environment snapshot holds; None when it holds none.", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr_of<Health>)}};
  return py::create_type(std::move(spec));
}

// ---- Session ----

// The session a call reaches: the Held value is copied under the session
// lock; a sandbox's session is read under the sandbox's lock (a wait with the
// interpreter lock released), which is let go at once.
Result<session::Session> resolve_now(HeldSession& holder) {
  std::optional<session::Held> held;
  {
    rt::Mutex::Guard guard = py::mutex_lock_blocking(holder.lock());
    held = holder.held();
  }
  if (held->own()) return *held->own();
  return py::detail::run_blocking(held->session());
}

template <class F>
PyObject* session_get(PyObject* self, F f) {
  return call_self<HeldSession>(self, [&f](HeldSession& holder) {
    using R = std::decay_t<std::invoke_result_t<F&, session::Session&>>;
    auto resolved = resolve_now(holder);
    if (!resolved.ok()) return Result<R>(std::move(resolved).error());
    return Result<R>(f(resolved.value()));
  });
}

PyObject* session_endpoint(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.endpoint(); });
}
PyObject* session_agent_token(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.agent_token(); });
}
PyObject* session_port(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.port(); });
}
PyObject* session_egress_posture(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return std::string(control::egress_posture_label(s.egress_posture())); });
}
PyObject* session_proxy_mint_count(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.proxy_mint_count(); });
}
PyObject* session_repr(PyObject* self) {
  return call_self<HeldSession>(self, [](HeldSession& holder) -> std::string {
    auto resolved = resolve_now(holder);
    if (!resolved.ok()) return "Session(<no live session: the sandbox was terminated>)";
    return resolved->repr();
  });
}

Result<HeldSession> held(Result<session::Session> built) {
  if (!built.ok()) return std::move(built).error();
  return HeldSession(session::Held::own(std::move(built).value()));
}

const py::Signature kDirect{"Session", "direct", {"endpoint", "agent_token"}};
PyObject* session_direct(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kDirect, a, n, kw, [](std::string endpoint, std::string agent_token) {
    return held(core::direct_session(std::move(endpoint), std::move(agent_token)));
  });
}

rt::Task<Result<HeldSession>> attach(Region region, std::string zarizov_id, std::string endpoint,
                                     std::string agent_token, std::optional<std::uint16_t> port,
                                     std::optional<double> request_timeout) {
  auto timeout = optional_secs_to_duration(request_timeout);
  if (!timeout.ok()) co_return std::move(timeout).error();
  co_return held(core::attach_session(region, std::move(zarizov_id), std::move(endpoint), std::move(agent_token), port,
                                      timeout.value()));
}

const py::Signature kAttach{
    "Session", "attach", {"region", "zarizov_id", "endpoint", "agent_token", "port", "request_timeout"}, 4};
PyObject* session_attach(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kAttach, a, n, kw, attach);
}

const py::Signature kAttachAsync{
    "Session", "attach_async", {"region", "zarizov_id", "endpoint", "agent_token", "port", "request_timeout"}, 4};
PyObject* session_attach_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kAttachAsync, py::OnDrop::Abort, a, n, kw, attach);
}

rt::Task<Result<Health>> health_of(HeldSession holder) {
  auto resolving = session::resolve(holder);
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  auto reading = session::health(std::move(resolved).value());
  auto read = co_await reading;
  co_return read;
}

PyObject* session_health(PyObject* self, PyObject*) {
  return call_self<HeldSession>(self, [](HeldSession& holder) { return health_of(holder); });
}

const py::Signature kHealthAsync{"Session", "health_async", {}};
PyObject* session_health_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<HeldSession>(kHealthAsync, py::OnDrop::Abort, self, a, n, kw,
                                            [](HeldSession& holder) { return health_of(holder); });
}

rt::Task<Result<Health>> wait_until_ready(HeldSession holder, std::optional<double> timeout_seconds) {
  auto timeout = seconds_to_duration(timeout_seconds.value_or(session::kDefaultReadyTimeoutSeconds));
  if (!timeout.ok()) co_return std::move(timeout).error();
  auto resolving = session::resolve(holder);
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  auto waiting = session::daemon_bootstrap_wait(std::move(resolved).value(), timeout.value());
  auto ready = co_await waiting;
  co_return ready;
}

const py::Signature kWaitUntilReady{"Session", "wait_until_ready", {"timeout"}};
PyObject* session_wait_until_ready(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<HeldSession>(kWaitUntilReady, self, a, n, kw,
                                      [](HeldSession& holder, std::optional<double> timeout) {
                                        return wait_until_ready(holder, timeout);
                                      });
}

const py::Signature kWaitUntilReadyAsync{"Session", "wait_until_ready_async", {"timeout"}};
PyObject* session_wait_until_ready_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<HeldSession>(kWaitUntilReadyAsync, py::OnDrop::Abort, self, a, n, kw,
                                            [](HeldSession& holder, std::optional<double> timeout) {
                                              return wait_until_ready(holder, timeout);
                                            });
}

constexpr const char* kWaitUntilReadyDoc =
    "Polls health until the daemon reports bootstrapped.\n\n"
    "Connection errors on the way are expected rather than exceptional: a VM that has\n"
    "just reached RUNNING commonly refuses a connection or two before the proxy path is\n"
    "wired up. A *fatal* error ends the wait at once, because retrying a 401 until the\n"
    "deadline is the mistake the retryable split exists to prevent.";

constexpr const char* kAttachDoc =
    "Reattach using a private control record, without bootstrapping again.\n"
    "AWS credentials mint fresh proxy tokens. This session owns its transport and\n"
    "shares no sandbox lock; supervisors should attach separately for keepalives,\n"
    "with a short `request_timeout`. Never publish or log `agent_token`.";

PyTypeObject* create_session() {
  constexpr int kStaticFast = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  static const std::string attach_doc =
      std::string("attach(region, zarizov_id, endpoint, agent_token, *, port=None, request_timeout=None)\n--\n\n") +
      kAttachDoc;
  static const std::string attach_async_doc =
      std::string("attach_async(region, zarizov_id, endpoint, agent_token, *, port=None, request_timeout=None)\n--\n\n") +
      "The awaitable twin of `attach`.";
  static const std::string wait_doc = std::string("wait_until_ready(timeout=120.0)\n--\n\n") + kWaitUntilReadyDoc;
  py::ClassSpec spec{"Session", "One running ZarizOV's control API, with the proxy auth handled for you.",
                     sizeof(py::Instance<HeldSession>), py::dealloc_instance<HeldSession>};
  spec.methods = {
      {"direct", as_cfunction(session_direct), kStaticFast,
       "direct(endpoint, agent_token)\n--\n\n"
       "A session for a daemon reached without the endpoint proxy: port 9000, 60 s per request. Sends nothing."},
      {"attach", as_cfunction(session_attach), kStaticFast, attach_doc.c_str()},
      {"attach_async", as_cfunction(session_attach_async), kStaticFast, attach_async_doc.c_str()},
      {"health", session_health, METH_NOARGS, "health()\n--\n\nUnauthenticated liveness."},
      {"health_async", as_cfunction(session_health_async), kFast,
       "health_async()\n--\n\nThe awaitable twin of `health`."},
      {"wait_until_ready", as_cfunction(session_wait_until_ready), kFast, wait_doc.c_str()},
      {"wait_until_ready_async", as_cfunction(session_wait_until_ready_async), kFast,
       "wait_until_ready_async(timeout=120.0)\n--\n\nThe awaitable twin of `wait_until_ready`."},
      {"run", as_cfunction(session_run), kFast, kSessionRunDoc},
      {"run_async", as_cfunction(session_run_async), kFast, kSessionRunAsyncDoc},
      {"spawn", as_cfunction(session_spawn), kFast, kSessionSpawnDoc},
      {"spawn_async", as_cfunction(session_spawn_async), kFast, kSessionSpawnAsyncDoc},
      {"exec", as_cfunction(session_exec), kFast, kSessionExecDoc},
      {"run_sync", as_cfunction(session_run_sync), kFast, kSessionRunSyncDoc},
      {"run_sync_async", as_cfunction(session_run_sync_async), kFast, kSessionRunSyncAsyncDoc},
      {"run_to_completion", as_cfunction(session_run_to_completion), kFast, kSessionRunToCompletionDoc},
      {"run_to_completion_async", as_cfunction(session_run_to_completion_async), kFast,
       kSessionRunToCompletionAsyncDoc},
      {"kill", as_cfunction(session_kill), kFast, kSessionKillDoc},
      {"kill_async", as_cfunction(session_kill_async), kFast, kSessionKillAsyncDoc},
      {"procs", session_procs, METH_NOARGS, kSessionProcsDoc},
      {"procs_async", as_cfunction(session_procs_async), kFast, kSessionProcsAsyncDoc},
  };
  spec.getters = {
      {"endpoint", session_endpoint, nullptr, "The endpoint every daemon URL starts from.", nullptr},
      {"agent_token", session_agent_token, nullptr,
       "The agent token: the bearer credential of every daemon request. Never publish or log it.", nullptr},
      {"port", session_port, nullptr, "The guest port the daemon listens on.", nullptr},
      {"egress_posture", session_egress_posture, nullptr,
       "\"open\", \"unsealed\", \"best-effort\" or \"sealed\": how the launch sealed outbound traffic.", nullptr},
      {"proxy_mint_count", session_proxy_mint_count, nullptr,
       "Endpoint-proxy credentials minted so far; None for a session without the endpoint proxy.", nullptr},
  };
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(session_repr)}};
  return py::create_type(std::move(spec));
}

// ---- session_constants ----

std::vector<std::string> texts(const auto& items) { return std::vector<std::string>(items.begin(), items.end()); }

PyObject* session_constants_fn(PyObject*, PyObject*) {
  return py::call0([] {
    return py::DictBuilder()
        .set("defaultAgentPort", session::kDefaultAgentPort)
        .set("proxyAuthHeader", std::string(session::kProxyAuthHeader))
        .set("proxyPortHeader", std::string(session::kProxyPortHeader))
        .set("maxTokenLifetimeSeconds", session::kMaxTokenLifetimeSeconds)
        .set("defaultRefreshAfterSeconds", session::kDefaultRefreshAfterSeconds)
        .set("defaultExecWaitSeconds", session::kDefaultExecWaitSeconds)
        .set("defaultReadyTimeoutSeconds", session::kDefaultReadyTimeoutSeconds)
        .set("defaultRunningTimeoutSeconds", session::kDefaultRunningTimeoutSeconds)
        .set("defaultLifecycleTimeoutSeconds", session::kDefaultLifecycleTimeoutSeconds)
        .set("lifecyclePollIntervalSeconds", session::kLifecyclePollIntervalSeconds)
        .set("phases", texts(session::kExecPhases))
        .set("streamKinds", texts(session::kStreamKinds))
        .take();
  });
}

}  // namespace

PyTypeObject* type_object_for_HandlerOutcome() { return py::created_once<create_handler_outcome>(); }

PyTypeObject* type_object_for_Health() { return py::created_once<create_health>(); }

PyTypeObject* type_object_for_HookObservation() { return py::created_once<create_hook_observation>(); }

PyTypeObject* type_object_for_IdentityStep() { return py::created_once<create_identity_step>(); }

PyTypeObject* type_object_for_Session() { return py::created_once<create_session>(); }

PyMethodDef session_constants_def = {
    "session_constants", session_constants_fn, METH_NOARGS,
    "session_constants()\n--\n\n"
    "The guest daemon protocol's constants, as a new dict on every call: ports, proxy headers, token lifetimes, "
    "default waits, the exec phases and the output stream names."};

}  // namespace quorvel::bindings

namespace quorvel::py {
PyTypeObject* ClassOf<session::HandlerOutcome>::type() {
  return type_object_or_panic(&bindings::type_object_for_HandlerOutcome, "HandlerOutcome");
}
PyTypeObject* ClassOf<session::Health>::type() {
  return type_object_or_panic(&bindings::type_object_for_Health, "Health");
}
PyTypeObject* ClassOf<session::HookObservation>::type() {
  return type_object_or_panic(&bindings::type_object_for_HookObservation, "HookObservation");
}
PyTypeObject* ClassOf<session::IdentityStep>::type() {
  return type_object_or_panic(&bindings::type_object_for_IdentityStep, "IdentityStep");
}
PyTypeObject* ClassOf<session::HeldSession>::type() {
  return type_object_or_panic(&bindings::type_object_for_Session, "Session");
}
}  // namespace quorvel::py
