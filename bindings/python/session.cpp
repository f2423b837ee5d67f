// The session group: HandlerOutcome, Health, HookObservation, IdentityStep,
// Session (every method of it) and session_constants.
#include "app/session/connect.hpp"
#include "app/session/constants.hpp"
#include "app/session/exec_calls.hpp"
#include "app/session/keep_awake.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/arg_enums.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/session_files.hpp"
#include "bindings/python/tunnel_ops.hpp"
#include "core/session.hpp"
#include "core/system.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;
using session::HandlerOutcome;
using session::Health;
using session::HeldSession;
using session::HookObservation;
using session::IdentityStep;

// ---- Health ----

PyObject* health_available_bytes(PyObject* self, void*) {
  // This getter can't be a plain py::field because the value sits one level down, inside the
  // optional disk report. It returns an optional so that a missing report stays distinct from a
  // real count of 0 bytes.
  return call_self<Health>(self, [](Health& h) -> std::optional<std::uint64_t> {
    // Without this test the next line would dereference an empty disk report.
    if (!h.disk) return std::nullopt;
    return h.disk->available_bytes;
  });
}
// Same path as the getter above. The distinction matters more here: 0 is a meaningful reserve (the
// guard is off), while an empty optional means that no disk report came at all. Folding the two
// into 0 would lose that.
PyObject* health_reserve_bytes(PyObject* self, void*) {
  return call_self<Health>(self, [](Health& h) -> std::optional<std::uint64_t> {
    if (!h.disk) return std::nullopt;
    return h.disk->reserve_bytes;
  });
}
// Three outcomes are possible: true, false and no report. A Python caller testing plain truth
// can't tell the last two apart and has to compare with None when the difference matters.
PyObject* health_under_pressure(PyObject* self, void*) {
  return call_self<Health>(self, [](Health& h) -> std::optional<bool> {
    if (!h.disk) return std::nullopt;
    return h.disk->under_pressure;
  });
}

// ---- Session ----

// The session a call reaches: the Held value is copied under the session
// lock; a sandbox's session is read under the sandbox's lock (a wait with the
// interpreter lock released), which is let go at once.
Result<session::Session> resolve_now(HeldSession& holder) {
  // Declared outside the block below so that the copy outlives the lock guard. Everything after
  // the block works on this copy and never goes back to the holder.
  std::optional<session::Held> held;
  {
    // The guard lives only for this inner block. Keep it that way: the wait at the end of the
    // function can be long, and with the session lock still held, every other call on the same
    // Session object would queue behind it.
    rt::Mutex::Guard guard = py::mutex_lock_blocking(holder.lock());
    held = holder.held();
  }
  // A Session that owns its session, as those built by attach and direct do, ends here with a copy
  // and touches no sandbox lock. The other kind goes through its sandbox, and that step can fail,
  // hence the Result.
  if (held->own()) return *held->own();
  // The task is run to its end before the function returns, so the local copy in held stays alive
  // for as long as the task needs it.
  return py::run_blocking(held->session());
}

// Shared body of the Session getters: resolve the session, then apply f to it. R is the decayed
// return type of f, so an accessor that returns a reference still yields a value. A reference
// would dangle, because the resolved session is a local of the lambda below.
template <class F>
PyObject* session_get(PyObject* self, F f) {
  using R = std::decay_t<std::invoke_result_t<F&, session::Session&>>;
  // Capturing f by reference is enough, since call_self hands back the finished Python object and
  // the lambda is not needed after that. When resolve_now fails, QV_TRY returns its error at once
  // and f is not run.
  return call_self<HeldSession>(self, [&f](HeldSession& holder) -> Result<R> {
    QV_TRY(resolved, resolve_now(holder));
    return f(resolved);
  });
}

// This getter and the four after it have the shape CPython expects of a getter, with a closure
// pointer that they ignore. None of them caches: each read resolves the session again, so a read
// can wait on a lock or fail, unlike an ordinary attribute.
PyObject* session_endpoint(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.endpoint(); });
}
PyObject* session_agent_token(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.agent_token(); });
}
PyObject* session_port(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.port(); });
}
// The explicit std::string makes R a std::string whatever type the label function returns, so the
// value handed to Python owns its text.
PyObject* session_egress_posture(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return std::string(control::egress_posture_label(s.egress_posture())); });
}
PyObject* session_proxy_mint_count(PyObject* self, void*) {
  return session_get(self, [](session::Session& s) { return s.proxy_mint_count(); });
}
// This doesn't go through session_get, because there an error from resolve_now would become the
// result of the call. Here it is turned into text, so that printing or logging a Session still
// gives a string. Resolving takes the same locks as the getters, so a repr can wait too.
PyObject* session_repr(PyObject* self) {
  return call_self<HeldSession>(self, [](HeldSession& holder) -> std::string {
    auto resolved = resolve_now(holder);
    // The check has to come first: resolved holds a session to dereference only when ok() is true.
    if (!resolved.ok()) return "Session(<no live session: the sandbox was terminated>)";
    return resolved->repr();
  });
}

// Last step of both attach and direct_op. It wraps a freshly built session in a HeldSession that
// owns it, which is what later sends resolve_now down its own() branch. An error in built is
// passed on unchanged and no HeldSession is made.
Result<HeldSession> held(Result<session::Session> built) {
  QV_TRY(ready, std::move(built));
  return HeldSession(session::Held::own(std::move(ready)));
}

// A coroutine, so its parameters are taken by value: they then live in the coroutine frame. String
// references could dangle if the body ran after the caller's arguments were gone.
rt::Task<Result<HeldSession>> attach(Region region, std::string zarizov_id, std::string endpoint,
                                     std::string agent_token, std::optional<std::uint16_t> port,
                                     std::optional<double> request_timeout) {
  // The timeout is converted first, so one that can't be converted ends the task with that error
  // before core::attach_session is called.
  QV_CO_TRY(timeout, optional_secs_to_duration(request_timeout));
  co_return held(core::attach_session(region, std::move(zarizov_id), std::move(endpoint), std::move(agent_token), port,
                                      timeout));
}

// An ordinary function rather than a task like attach, which is why the method table lists it as a
// static_method and attach as a static_twin.
constexpr auto direct_op = [](std::string endpoint, std::string agent_token) {
  return held(core::direct_session(std::move(endpoint), std::move(agent_token)));
};

// Only while_busy gets its default here: an absent value becomes false. The other four go on as
// optionals, so session::start_keep_awake can still tell an omitted keyword from a given one. A
// default filled in here would hide that difference.
constexpr auto keep_awake_op = [](HeldSession& holder, std::optional<double> interval,
                                  std::optional<bool> while_busy, std::optional<double> max_duration,
                                  std::optional<double> idle_window, std::optional<std::uint32_t> tolerated_errors) {
  return session::start_keep_awake(holder, session::KeepAwakeKeywords{interval, while_busy.value_or(false),
                                                                      max_duration, idle_window, tolerated_errors});
};

// The keywords every start shares, bound as one StartKeywords;
// run_to_completion's show no `stdin` (its stdin is closed).
constexpr py::SignatureText kWhereKeywords =
    "shell=False, cwd=None, env=None, user=None, group=None, timeout_sec=None";
// The keyword text is kept in two pieces so that stdin=False can be placed between them for
// StartArgs and left out for StartArgsNoStdin. That gives 6 + 1 + 4 = 11 keywords in the first and
// 10 in the second. Each list of member pointers follows the order of its text, and stdin goes
// with the differently named open_stdin, so a new keyword must take the same place in the text and
// in both lists.
constexpr py::SignatureText kIdKeywords =
    "exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False";
using session::StartKeywords;
using StartArgs = py::KeywordsOf<StartKeywords, py::join<kWhereKeywords, ", stdin=False, ", kIdKeywords>,
                                 &StartKeywords::shell, &StartKeywords::cwd, &StartKeywords::env, &StartKeywords::user,
                                 &StartKeywords::group, &StartKeywords::timeout_sec, &StartKeywords::open_stdin,
                                 &StartKeywords::exec_id, &StartKeywords::reap_group_on_exit,
                                 &StartKeywords::poweroff_on_exit, &StartKeywords::inherit_image_env>;
using StartArgsNoStdin =
    py::KeywordsOf<StartKeywords, py::join<kWhereKeywords, ", ", kIdKeywords>, &StartKeywords::shell,
                   &StartKeywords::cwd, &StartKeywords::env, &StartKeywords::user, &StartKeywords::group,
                   &StartKeywords::timeout_sec, &StartKeywords::exec_id, &StartKeywords::reap_group_on_exit,
                   &StartKeywords::poweroff_on_exit, &StartKeywords::inherit_image_env>;

// The start options of `command` with the keywords as converted; ids are
// minted from the system clock and entropy.
Result<exec::ExecOptions> start_options(Command command, StartKeywords keywords) {
  // The command is a positional argument and not one of the bound keywords, so it is put into the
  // struct here, before exec_options sees it. This applies to every start operation below, as all
  // of them build their options through this function.
  keywords.command = std::move(command);
  return session::exec_options(std::move(keywords), session::ExecIdSource{core::system_clock(), core::system_entropy()});
}

using OutputSink = session::complete::OutputSink;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptSecs = std::optional<double>;

// The options are handed on as a Result without being unwrapped, so a bad keyword reaches
// session::start_exec as an error value instead of ending the call here. The parameters after
// holder stand in the same order as in the signature text of the method's row.
constexpr auto run_op = [](HeldSession& holder, Command command, StartArgs keywords) {
  return session::start_exec(holder, start_options(std::move(command), std::move(keywords.value)));
};

// Checked in this order, all before anything is sent: the gap policy, the
// follower settings, the start keywords.
constexpr auto spawn_op = [](HeldSession& holder, Command command, StartArgs keywords,
                             std::optional<std::uint64_t> offset, OptFlag reconnect,
                             std::optional<std::uint32_t> max_reconnects, OptSecs idle_timeout, OptText gap_policy) {
  // Three separate statements rather than three nested calls in the last line, because C++ leaves
  // the order in which function arguments are evaluated unspecified. A failure in one does not
  // stop the next: all three Results are built and passed on together.
  auto policy = session::gap_policy(gap_policy);
  auto follow = session::stream_options(offset, reconnect, max_reconnects, idle_timeout);
  auto options = start_options(std::move(command), std::move(keywords.value));
  return session::spawn_exec(holder, std::move(policy), std::move(follow), std::move(options));
};

// Two different time limits meet here. The timeout parameter bounds how long the client waits,
// while timeout_sec travels inside keywords as the deadline the daemon applies to the command.
// With timeout=300 and timeout_sec=10, the 10 goes into the start options and the 300 goes to
// run_sync separately.
constexpr auto run_sync_op = [](HeldSession& holder, Command command, OptSecs timeout, StartArgs keywords) {
  return session::run_sync(holder, timeout, start_options(std::move(command), std::move(keywords.value)));
};

// Takes StartArgsNoStdin, so the Python signature has no stdin keyword and open_stdin keeps
// whatever value StartKeywords starts with.
constexpr auto run_to_completion_op = [](HeldSession& holder, Command command, std::optional<py::Callback> on_output,
                                         StartArgsNoStdin keywords, OptSecs client_grace_sec) {
  // This has to come before the next statement, which moves keywords.value away; timeout_sec
  // should not be read from it afterwards. The value is used twice, once for the client's own
  // deadline and once in the start options. With timeout_sec=30 and the default grace of 60.0, the
  // documented client deadline is 90 seconds.
  auto run = session::complete::run_to_completion_options(keywords.value.timeout_sec, client_grace_sec);
  auto options = start_options(std::move(command), std::move(keywords.value));
  // The pointer stays null when no on_output was given, so session::run_to_completion receives
  // either a null sink or one that wraps the Python callback. The callback is moved into the sink,
  // which then owns it.
  std::shared_ptr<OutputSink> sink;
  if (on_output) sink = std::make_shared<py::CallbackSink<OutputSink, exec::OutputEvent>>(std::move(*on_output));
  return session::run_to_completion(holder, std::move(options), std::move(run), std::move(sink));
};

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

// The docs of spawn and run_sync refer to this text for the shared keywords instead of repeating
// them, so a keyword added to StartKeywords needs its explanation here.
constexpr const char* kRunDoc =
    "Starts a command and returns its ExecHandle at once, without waiting.\n\n"
    "`command` is an argv list, or one string that becomes a one-element argv (never split on white space); "
    "`shell=True` runs that one script string under /bin/sh -c, and a shell name runs it under that shell in the "
    "guest. `user` and `group` are ids or names the daemon resolves in the guest. `timeout_sec` is the daemon's "
    "own execution deadline. `stdin=True` keeps the child's stdin open for `write_stdin`. `exec_id` is the "
    "idempotency key: a start with an id the daemon already knows addresses that exec; when None one is minted, "
    "so a caller that may cancel should pass its own id to find the exec again with `exec`. "
    "`reap_group_on_exit` signals the whole process group once the command's own child exits; "
    "`poweroff_on_exit` powers the guest off once the group is gone (the daemon must support it); "
    "`inherit_image_env` starts the environment from the image's ENV.";

// The defaults quoted here for max_reconnects and idle_timeout are not visible in the signature,
// which shows None for both. They are applied behind session::stream_options, so a change of
// either default has to be carried over into this text by hand.
constexpr const char* kSpawnDoc =
    "Starts a command as `run` does (same keywords, so `spawn` and `run` with one `exec_id` address one child) "
    "and returns an ExecProcess whose `stdout` and `stderr` iterate the bytes of each side. `offset`, `reconnect`, "
    "`max_reconnects` (20 when None) and `idle_timeout` (60 s when None) steer the output stream as in "
    "`ExecHandle.stream`. `gap_policy` \"error\" (also for None) ends both sides with PlatformError at a range the "
    "daemon evicted; \"event\" records it in `gaps` and goes on. Keyword errors are raised before anything is sent.";

constexpr const char* kRunSyncDoc =
    "Starts a command, waits for it (`timeout` seconds at most) and acknowledges it; returns the ExecResult with "
    "its output. A wait that runs out raises TimeoutError and leaves the exec running, its output kept until "
    "acknowledged. The keywords are those of `run`.";

// The text gives the rule for the deadline but not the default grace, which stands as
// client_grace_sec=60.0 in the method's row. Without timeout_sec there is nothing to add the grace
// to, hence the separate eight-hour figure.
constexpr const char* kRunToCompletionDoc =
    "Start, stream, and collect one command: exactly one `ExecResult` back.\n\n"
    "The output stream is followed to the exit event, each OutputChunk handed to `on_output` in offset order "
    "(the call waits for it to return); then the exec is acknowledged and its result returned. The client "
    "deadline is `timeout_sec` plus `client_grace_sec` (eight hours without `timeout_sec`): past it the "
    "command's process group is killed and the result collected within `client_grace_sec`; if none comes back, "
    "a synthesized result (posix_exit_code 124, `synthesized` True) says so in its notes. If `on_output` raises, "
    "no more chunks are delivered, the exec is still collected, and the exception is raised then.";

constexpr const char* kProcsDoc =
    "Process accounting: every registered exec with its group's live pids.\n\n"
    "The daemon reads `/proc` itself, so this needs no `ps` in the guest. A `ProcGroup`\n"
    "with `child_exited` and a non-empty `pids` is a command that finished while\n"
    "something it backgrounded did not; pass its `exec_id` to `kill`.";

// The dict described here holds a live credential, and so do the subprotocol values described
// next. Keep the warning in both texts, since the returned Python objects look like ordinary
// strings.
constexpr const char* kConnectHeadersDoc =
    "The endpoint-proxy headers for a connection of your own to `port` in the VM (pair them with `endpoint`): "
    "the credential and X-aws-proxy-port naming `port`; an empty dict for a direct session. Mints through this "
    "session's one credential cache when needed. The values are the credential itself: never log them.";

constexpr const char* kConnectSubprotocolsDoc =
    "The three WebSocket subprotocol values that carry the endpoint-proxy credential and `port` for a client "
    "that cannot set headers, in the order a handshake offers them; None for a direct session. The proxy strips "
    "them before the VM sees the handshake. Mints as `connect_headers` does; never log them.";

// ---- session_constants ----

std::vector<std::string> texts(const auto& items) { return std::vector<std::string>(items.begin(), items.end()); }

// The values are read from the session constants rather than written out again, so Python sees the
// same numbers the C++ code uses. The camelCase keys are what callers look up, so renaming one
// breaks them even though the C++ still compiles.
constexpr auto session_constants_fn_op = [] {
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
};

}  // namespace

// The size and the deallocator must name the same C++ type: CPython allocates the object by the
// first and destroys it through the second. A mismatch would compile and then corrupt memory. The
// three types after this one and Session follow the same pattern.
PyTypeObject* create_HandlerOutcome() {
  py::ClassSpec spec{"HandlerOutcome", "How the workload handler of one lifecycle hook ended.",
                     sizeof(py::Instance<HandlerOutcome>), py::dealloc_instance<HandlerOutcome>};
  // Each row gives name, getter, setter, help text and closure, in the order of CPython's
  // PyGetSetDef. The null setter makes the attribute read-only, so assigning to it from Python
  // raises AttributeError.
  spec.getters = {
      {"exit_code", py::field<&HandlerOutcome::exit_code>, nullptr,
       "The exit code; None when the handler was killed or never started.",
       nullptr},
      {"signal", py::field<&HandlerOutcome::signal>, nullptr, "The signal that ended it, or None.", nullptr},
      {"timed_out", py::field<&HandlerOutcome::timed_out>, nullptr,
       "Whether the daemon killed it at its time budget.", nullptr},
      {"duration_ms", py::field<&HandlerOutcome::duration_ms>, nullptr,
       "Milliseconds from spawn to exit or kill.", nullptr},
      {"error", py::field<&HandlerOutcome::error>, nullptr,
       "Why it could not run at all (for instance \"not executable\"), or None.",
       nullptr},
      {"succeeded", py::field<&HandlerOutcome::succeeded>, nullptr,
       "True exactly when it ran, exited 0 and did not time out.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<HandlerOutcome>)};
  // The spec is moved because create_type takes over its tables. CPython's descriptors keep
  // pointers to the getter and method entries, so those entries have to live as long as the type
  // does.
  return py::create_type(std::move(spec));
}

// Ten of the attributes map straight to a member through py::field. The three disk values use the
// handwritten getters above, since their member may be absent as a whole. A further disk value
// would need the same treatment.
PyTypeObject* create_Health() {
  py::ClassSpec spec{"Health", "What the guest daemon says about itself on GET /v1/health.",
                     sizeof(py::Instance<Health>), py::dealloc_instance<Health>};
  spec.getters = {
      {"version", py::field<&Health::version>, nullptr, "The daemon's own version.", nullptr},
      {"bootstrapped", py::field<&Health::bootstrapped>, nullptr,
       "Whether the run hook has landed and the control API is open.",
       nullptr},
      {"available_bytes", health_available_bytes, nullptr,
       "Disk bytes available to an unprivileged writer; None when the daemon could not measure.", nullptr},
      {"reserve_bytes", health_reserve_bytes, nullptr,
       "Disk bytes that must stay free before a write is refused (0: the guard is off); None without a disk report.",
       nullptr},
      {"under_pressure", health_under_pressure, nullptr,
       "Whether a write would be refused right now; None without a disk report.", nullptr},
      {"identity_degraded", py::field<&Health::identity_degraded>, nullptr,
       "Whether some startup identity repair step failed.",
       nullptr},
      {"identity_repaired", py::field<&Health::identity_repaired>, nullptr,
       "False when identity repair was switched off by configuration.", nullptr},
      {"busy", py::field<&Health::busy>, nullptr,
       "Whether some exec is still running (an exited exec awaiting its ack is not busy).", nullptr},
      {"execs", py::field<&Health::execs>, nullptr, "How many execs are registered, in any phase.", nullptr},
      {"hooks", py::field<&Health::hooks>, nullptr,
       "Every lifecycle-hook invocation observed, oldest first (a new list each read).",
       nullptr},
      {"hooks_dropped", py::field<&Health::hooks_dropped>, nullptr,
       "How many hook invocations the daemon's log cap dropped.",
       nullptr},
      {"identity_steps", py::field<&Health::identity_steps>, nullptr,
       "Each identity-repair step with its outcome (a new list each read).", nullptr},
      {"image_env_keys", py::field<&Health::image_env_keys>, nullptr,
       "How many variables the daemon's image-environment snapshot holds; None when it holds none.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<Health>)};
  return py::create_type(std::move(spec));
}

// Python code meets these objects as the items of Health.hooks, and each one can carry a
// HandlerOutcome in turn. A handler of None means the image has none for that hook, which is
// different from a handler that ran and failed.
PyTypeObject* create_HookObservation() {
  py::ClassSpec spec{"HookObservation", "One lifecycle-hook invocation the daemon observed.",
                     sizeof(py::Instance<HookObservation>), py::dealloc_instance<HookObservation>};
  spec.getters = {
      {"hook", py::field<&HookObservation::hook>, nullptr,
       "Which hook: \"ready\", \"validate\", \"run\", \"suspend\", \"resume\" or \"terminate\".",
       nullptr},
      {"fired_at", py::field<&HookObservation::fired_at>, nullptr,
       "Seconds since the epoch, on the daemon's clock, when the hook arrived.",
       nullptr},
      {"handler", py::field<&HookObservation::handler>, nullptr,
       "The workload handler's HandlerOutcome; None when the image has no handler for this hook.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<HookObservation>)};
  return py::create_type(std::move(spec));
}

// These are the items of Health.identity_steps. Python code compares the name and outcome strings
// listed in the help texts, so those spellings are part of the interface.
PyTypeObject* create_IdentityStep() {
  py::ClassSpec spec{"IdentityStep", "One step of the daemon's startup identity repair.",
                     sizeof(py::Instance<IdentityStep>), py::dealloc_instance<IdentityStep>};
  spec.getters = {
      {"name", py::field<&IdentityStep::name>, nullptr,
       "\"machine-id\", \"hostname\", \"boot-id\", \"random-seed\" or \"cached-credential\".", nullptr},
      {"outcome", py::field<&IdentityStep::outcome>, nullptr,
       "\"repaired\", \"not_applicable\" or \"failed\".", nullptr},
      {"error", py::field<&IdentityStep::error>, nullptr,
       "The operating-system error of a failed step, or None.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<IdentityStep>)};
  return py::create_type(std::move(spec));
}

// guest_port is a 16-bit value, so no port above 65535 can reach the tunnel code. The optional
// settings go on as they came, with no defaults filled in here. port_forward below does the same
// but offers no identity check.
constexpr auto tunnel_op = [](HeldSession& holder, std::uint16_t guest_port, std::optional<std::string> bind,
                              std::optional<TunnelIdentity> verify_identity,
                              std::optional<std::uint32_t> max_connections) {
  return start_tunnel_box(holder, guest_port, std::move(bind), std::move(verify_identity), max_connections);
};

// The Python object stores a HeldSession and not a session::Session. That is why its methods pass
// the holder on and its getters resolve it first: which session is meant is settled at call time.
PyTypeObject* create_Session() {
  using py::OnDrop;
  py::ClassSpec spec{"Session", "One running ZarizOV's control API, with the proxy auth handled for you.",
                     sizeof(py::Instance<HeldSession>), py::dealloc_instance<HeldSession>};
  // In each row the signature text is a template argument, and the parameters of the operation
  // after the holder follow the same order. When adding or moving a keyword, change both sides
  // together. Defaults written in the text, such as timeout=300.0 for run_sync, appear nowhere in
  // the operations themselves. The rows for shared start keywords splice in StartArgs::text or
  // StartArgsNoStdin::text, so a change there reaches run, spawn and run_sync at once.
  spec.methods = py::rows({
      py::static_method<HeldSession, "direct(endpoint, agent_token)", direct_op>(
          "A session for a daemon reached without the endpoint proxy: port 9000, 60 s per request. Sends nothing."),
      py::static_twin<HeldSession,
                      "attach(region, zarizov_id, endpoint, agent_token, *, port=None, request_timeout=None)", attach,
                      OnDrop::Abort>(kAttachDoc),
      py::twin<HeldSession, "health()", [](HeldSession& holder) { return session::health_of(holder); },
               OnDrop::Abort>("Unauthenticated liveness."),
      py::twin<HeldSession, "wait_until_ready(timeout=120.0)",
               [](HeldSession& holder, OptSecs timeout) { return session::wait_until_ready(holder, timeout); },
               OnDrop::Abort>(kWaitUntilReadyDoc),
      py::method<HeldSession,
                 "keep_awake(interval=None, *, while_busy=False, max_duration=None, idle_window=None, "
                 "tolerated_errors=None)",
                 keep_awake_op>(
          "Starts polling the daemon's health in the background so the VM's idle timer (which counts only inbound "
          "requests) never fires while work runs, and returns its KeepAwake. `idle_window` is the VM's window in "
          "seconds (by default the launch's, through a sandbox; else 60); `interval` defaults to a third of it, at "
          "most 20 s, and may be at most half of it. `while_busy` ends the loop at the first poll that finds no exec "
          "busy, `max_duration` after that many seconds; `tolerated_errors` (3) retryable failures in a row are "
          "retried a second apart. Through a sandbox the loop ends once a suspend or terminate begins."),
      py::twin<HeldSession, py::join<"run(command, *, ", StartArgs::text, ")">, run_op, OnDrop::Abort>(kRunDoc),
      py::twin<HeldSession,
               py::join<"spawn(command, *, ", StartArgs::text,
                        ", offset=0, reconnect=True, max_reconnects=None, idle_timeout=None, gap_policy=None)">,
               spawn_op, OnDrop::Abort>(kSpawnDoc),
      py::method<HeldSession, "exec(exec_id)",
                 [](HeldSession& holder, std::string exec_id) {
                   // Listed as a plain method rather than a twin because there is nothing to wait
                   // for. An unknown id is therefore not noticed at this point.
                   return session::address_exec(holder, std::move(exec_id));
                 }>("An ExecHandle for an exec started earlier, possibly by another process. Nothing is sent."),
      py::twin<HeldSession, py::join<"run_sync(command, *, timeout=300.0, ", StartArgs::text, ")">, run_sync_op, OnDrop::Abort>(
          kRunSyncDoc, "; cancelling it stops the wait as a timeout would."),
      py::twin<HeldSession,
               py::join<"run_to_completion(command, *, on_output=None, ", StartArgsNoStdin::text,
                        ", client_grace_sec=60.0)">,
               run_to_completion_op, OnDrop::Abort>(
          kRunToCompletionDoc,
          ": `on_output` runs on the event loop's thread, one chunk at a time. Cancelling it stops the drive and "
          "leaves the exec running in the guest."),
      py::twin<HeldSession, "kill(exec_id)",
               [](HeldSession& holder, std::string exec_id) { return session::kill_exec(holder, std::move(exec_id)); },
               OnDrop::Abort>(
          "Signals the exec's whole process group; False when nothing was signalled because the child had already "
          "been reaped."),
      py::twin<HeldSession, "procs()", [](HeldSession& holder) { return session::list_procs(holder); },
               OnDrop::Abort>(kProcsDoc),
      py::twin<HeldSession, "connect_headers(port)",
               [](HeldSession& holder, std::uint16_t port) { return session::connect_headers(holder, port); },
               OnDrop::Abort>(kConnectHeadersDoc),
      py::twin<HeldSession, "connect_subprotocols(port)",
               [](HeldSession& holder, std::uint16_t port) { return session::connect_subprotocols(holder, port); },
               OnDrop::Abort>(kConnectSubprotocolsDoc),
      session_file_rows(),
      py::twin<HeldSession, "tunnel(guest_port, *, bind=None, verify_identity=None, max_connections=None)",
               tunnel_op, OnDrop::Abort>(kTunnelDoc),
      py::twin<HeldSession, "port_forward(guest_port, *, bind=None, max_connections=None)",
               [](HeldSession& holder, std::uint16_t guest_port, std::optional<std::string> bind,
                  std::optional<std::uint32_t> max_connections) {
                 // Takes the same arguments as the tunnel call except the identity to verify, and
                 // returns the result of start_forward_box directly.
                 return start_forward_box(holder, guest_port, std::move(bind), max_connections);
               },
               OnDrop::Abort>(kPortForwardDoc),
  });
  // These getters all go through session_get, so reading one can raise where a stored attribute
  // would not, for instance when the session behind the holder can't be resolved.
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
  // Session installs its own repr function instead of py::repr_slot, because the text depends on
  // resolving the holder first. The cast is needed since a CPython type slot stores its function
  // as a void pointer.
  spec.slots = {{Py_tp_repr, reinterpret_cast<void*>(session_repr)}};
  return py::create_type(std::move(spec));
}

// Module-level functions, as opposed to the methods of Session. CPython function objects point at
// their PyMethodDef instead of copying it, so the entries that get installed have to stay at a
// fixed address while the functions exist.
std::vector<PyMethodDef> session_functions() {
  return py::rows({
      py::function<"session_constants()", session_constants_fn_op>(
          "The guest daemon protocol's constants, as a new dict on every call: ports, proxy headers, token lifetimes, "
          "default waits, the exec phases and the output stream names."),
  });
}

}  // namespace quorvel::bindings

