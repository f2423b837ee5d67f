// The sandbox group: Detached, Sandbox, TeardownReport and egress_posture_for.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sandbox/operations.hpp"
#include "app/sandbox/sandbox_calls.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/arg_enums.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/images.hpp"
#include "core/adopt_by_name.hpp"
#include "core/composition_root.hpp"
#include "core/sandbox.hpp"
#include "domain/control/egress_posture.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;
using sandbox::Detached;
using sandbox::TeardownReport;
using Shared = std::shared_ptr<sandbox::SandboxShared>;

// Shared by the lifecycle attribute of TeardownReport and its dict form. An unknown state is
// passed on as an empty optional, which Python sees as None.
std::optional<std::string> lifecycle_name(const std::optional<control::DazoduvEtate>& state) {
  if (!state) return std::nullopt;
  return std::string(state->text());
}

// ---- TeardownReport ------------------------------------------------------------------------

PyObject* report_lifecycle(PyObject* self, void*) {
  return call_self<TeardownReport>(self, [](TeardownReport& r) { return lifecycle_name(r.lifecycle); });
}
constexpr auto report_to_dict_op = [](TeardownReport& r) {
  // Two keys are in camel case, terminateAccepted and imageDeleted, while the matching attributes
  // are terminate_accepted and image_deleted. Code that reads the dict depends on these spellings.
  // leaked is not stored but computed by the call.
  return py::DictBuilder()
      .set("terminateAccepted", r.terminate_accepted)
      .set("imageDeleted", r.image_deleted)
      .set("lifecycle", lifecycle_name(r.lifecycle))
      .set("undeleted", r.undeleted)
      .set("failures", r.failures)
      .set("leaked", r.leaked())
      .take();
};

// ---- Detached ------------------------------------------------------------------------------

constexpr auto detached_to_dict_op = [](Detached& d) {
  // The region is flattened to its name here, while the region attribute gives a Region object.
  // Whoever adopts from this dict has to turn the name back into a Region first. The agent token
  // is written out in clear, so the dict needs the same care as the record.
  return py::DictBuilder()
      .set("zarizov_id", d.zarizov_id)
      .set("endpoint", d.endpoint)
      .set("region", std::string(d.region.name()))
      .set("port", d.port)
      .set("agent_token", d.agent_token)
      .take();
};

// ---- Sandbox -------------------------------------------------------------------------------

rt::Task<Result<SandboxHandle>> open_sandbox(Region region) {
  // Prepares a client and the shared state and launches nothing; a VM comes into being later,
  // through run.
  auto building = core::build_control_client(std::move(region));
  // If the client cannot be built, the error leaves here and no handle is created, so Python does
  // not get a half-made Sandbox.
  QV_CO_TRY(client, co_await building);
  co_return SandboxHandle{sandbox::sandbox_shared_new(std::move(client), core::system_sandbox_ports())};
}

// Wraps the adopted shared state in the same handle type that open_sandbox gives, so every method
// works alike on launched and adopted sandboxes.
rt::Task<Result<SandboxHandle>> adopt_sandbox(Region region, std::string zarizov_id, std::string endpoint,
                                              std::string agent_token, std::optional<std::uint16_t> port) {
  auto adopting = core::adopt(std::move(region), std::move(zarizov_id), std::move(endpoint), std::move(agent_token),
                              port);
  // The handle is built after the adoption has succeeded; a refusal is passed on as the error of
  // the call.
  QV_CO_TRY(adopted, co_await adopting);
  co_return SandboxHandle{std::move(adopted)};
}

// Takes region, name, registry in the order of the Python signature, but core::adopt_by_name wants
// the store first and the region third. Keep this in mind when adding an argument to either.
constexpr auto from_name_op = [](Region region, std::string name, NameRegistryHandle registry,
                                 std::optional<std::uint16_t> port) -> rt::Task<Result<SandboxHandle>> {
  // The registry handle is a by-value parameter, so its store can be moved into the task without
  // emptying the handle the caller holds.
  auto adopting = core::adopt_by_name(std::move(registry.store), std::move(name), std::move(region), port);
  QV_CO_TRY(adopted, co_await adopting);
  co_return SandboxHandle{std::move(adopted)};
};

using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptU32 = std::optional<std::uint32_t>;
using OptEnv = std::optional<std::map<std::string, std::string>>;
using OptTexts = std::optional<std::vector<std::string>>;
using OptSecs = std::optional<double>;

// Each parameter is optional, so an omitted keyword arrives as an empty value and can be told from
// an explicit one. The names and their order must match the signature string in create_Sandbox.
// The defaults printed there, such as wait=True, are not filled in here but left to the sandbox
// layer.
constexpr auto run_op = [](SandboxHandle& h, OptText image_identifier, OptText image_version, OptText execution_role_arn,
                     OptText agent_token, OptText client_token, OptEnv launch_env, OptFlag identity, OptFlag egress,
                     OptTexts egress_network_connectors, OptFlag deny_egress, OptFlag shell, OptU32 max_idle_sec,
                     OptU32 suspended_sec, OptFlag auto_resume, OptU32 max_duration_sec, OptSecs ready_timeout,
                     OptText token_scope, OptFlag wait, OptText log_group, OptText log_stream,
                     OptFlag disable_logging) {
  // RunKeywords is filled by position from 21 values. Neighbours often share a type, for example
  // max_idle_sec and suspended_sec, so an exchanged pair would compile and launch with the wrong
  // settings. Strings, the map and the list are moved; flags and numbers are copied.
  return sandbox::run_and_hold(h.shared, sandbox::RunKeywords{std::move(image_identifier), std::move(image_version),
                                       std::move(execution_role_arn), std::move(agent_token), std::move(client_token),
                                       std::move(launch_env), identity, egress, std::move(egress_network_connectors),
                                       deny_egress, shell, max_idle_sec, suspended_sec, auto_resume, max_duration_sec,
                                       ready_timeout, std::move(token_scope), wait, std::move(log_group),
                                       std::move(log_stream), disable_logging});
};

// Two kinds of default meet here. The flags and wait_for_terminated are settled on the spot, while
// delete_attempts and delete_backoff go on as optionals, so that TerminateOptions::from_args can
// tell that they were omitted.
constexpr auto terminate_op = [](SandboxHandle& h, py::Defaulted<bool> delete_image,
                                 py::Defaulted<bool> delete_log_group, OptU32 delete_attempts, OptSecs delete_backoff,
                                 py::Defaulted<WaitForTerminated> wait_for_terminated) {
  // The outcome of from_args goes straight into terminate_with, so the binding itself neither
  // checks nor reports bad options.
  return sandbox::terminate_with(
      h.shared, sandbox::TerminateOptions::from_args(std::move(delete_image).value_or(false),
                                                     std::move(delete_log_group).value_or(false), delete_attempts,
                                                     delete_backoff,
                                                     std::move(wait_for_terminated).value_or(WaitForTerminated{})));
};

// Runs on the shared state, so the detachment is seen by every handle that holds the same state
// and not just by this one.
constexpr auto sandbox_detach_op = [](SandboxHandle& h) { return sandbox::detach(h.shared); };

using OptObject = std::optional<py::Ref>;
// The exception arguments are ignored: the teardown is the same whether the block ended normally
// or with an error. Both __exit__ and __aexit__ use this operation.
constexpr auto exit_op = [](SandboxHandle& h, OptObject, OptObject, OptObject) {
  return sandbox::exit_teardown(h.shared);
};

// Serves both the constructor and create_async, so the two ways of making a Sandbox cannot drift
// apart.
constexpr auto open_op = [](Region region) { return open_sandbox(std::move(region)); };

// The id, the endpoint and the agent token are three strings in a row. Exchanging two of them
// would compile, and could put the token where an identifier is expected, so keep the order of the
// signature.
constexpr auto adopt_op = [](Region region, std::string zarizov_id, std::string endpoint, std::string agent_token,
                             std::optional<std::uint16_t> port) {
  return adopt_sandbox(std::move(region), std::move(zarizov_id), std::move(endpoint), std::move(agent_token), port);
};

// Getters read the state under the sandbox lock, so one called while a
// transition is in flight waits (without the interpreter lock) for its end.
template <class F>
PyObject* locked(PyObject* self, F f) {
  // Capturing f by reference is sound because the lambda has run by the time locked returns.
  return call_self<SandboxHandle>(self, [&f](SandboxHandle& h) {
    // The guard has to be a named variable. As an unnamed temporary it would unlock at the end of
    // this statement, and f would then read the state without the lock.
    rt::Mutex::Guard guard = py::mutex_lock_blocking(h.shared->lock());
    // The result of f is formed while the guard still holds the lock. f should return values,
    // since a reference into the state would outlive the lock.
    return f(h.shared->state(), h.shared);
  });
}

// The common case of locked, for getters that need the state and not the shared pointer. New
// getters should go through one of the two and not call h.shared->state() themselves.
template <class F>
PyObject* state_get(PyObject* self, F f) {
  return locked(self, [&f](sandbox::SandboxState& s, const Shared&) { return f(s); });
}

// Reads one string member of the VM record, chosen by the caller through a member pointer, so the
// test for a missing VM is written once for id and endpoint.
std::optional<std::string> vm_field(const sandbox::SandboxState& s, std::string control::Zarizov::*field) {
  // There is no record before a launch. Without this test the next line would dereference an empty
  // optional.
  if (!s.vm) return std::nullopt;
  // The string is copied into the returned optional, so it stays valid after the lock is released.
  return (*s.vm).*field;
}

// Returns a plain string and not an optional, since a sandbox has a lifecycle state even before it
// has a VM.
PyObject* sandbox_lifecycle(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return std::string(s.lifecycle().text()); });
}
// This getter and those for the other flags read s.flags one at a time. Each takes the lock anew,
// so two attributes read in a row may show the state before and after a transition.
PyObject* sandbox_token_installed(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.flags.token_installed; });
}
PyObject* sandbox_image_exists(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.flags.image_exists; });
}
PyObject* sandbox_was_terminated(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.flags.was_terminated; });
}
// A count where its neighbours are booleans; Python sees an integer.
PyObject* sandbox_bootstrap_count(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.flags.bootstrap_count; });
}
PyObject* sandbox_adopted(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.flags.adopted; });
}
PyObject* sandbox_is_detached(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.flags.detached; });
}
// The identifier comes from the VM record, so it is None as long as the state has no record.
PyObject* sandbox_zarizov_id(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return vm_field(s, &control::Zarizov::id); });
}
PyObject* sandbox_endpoint(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return vm_field(s, &control::Zarizov::endpoint); });
}
// Read from the sandbox state and not from the VM record, so it can have a value when there is no
// VM, as after a refused launch.
PyObject* sandbox_launch_image_arn(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.launch_image_arn; });
}
// None has two meanings here: there is no VM yet, or there is one for which the service gave no
// reason. The zarizov_id attribute tells them apart.
PyObject* sandbox_state_reason(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) -> std::optional<std::string> {
    if (!s.vm) return std::nullopt;
    return s.vm->state_reason;
  });
}
// The lambda returns by value, so the image is copied while the lock is held and later changes to
// the state do not reach the object that Python has.
PyObject* sandbox_image(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.image; });
}
// Converts the stored duration to floating point seconds, so a window of 600 s reads as 600.0. An
// unset window stays None and is not reported as 0.
PyObject* sandbox_suspended_window_seconds(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) -> std::optional<double> {
    if (!s.suspended_window) return std::nullopt;
    return s.suspended_window->as_secs_f64();
  });
}
// Copies the whole identity, secret included, into the Python object. The copy lives as long as
// the caller keeps it, whatever happens to the sandbox.
PyObject* sandbox_tunnel_identity(PyObject* self, void*) {
  return state_get(self, [](sandbox::SandboxState& s) { return s.tunnel_identity; });
}
// Uses locked directly because the session object is made from the shared state and not from the
// state reference alone.
PyObject* sandbox_session(PyObject* self, void*) {
  return locked(self, [](sandbox::SandboxState& s, const Shared& shared) -> std::optional<session::HeldSession> {
    // Tested under the same lock under which the object is made, so the session cannot be dropped
    // by a transition between the two steps.
    if (!s.session) return std::nullopt;
    // Called with the sandbox lock held. Whatever is added to held_session must not wait for that
    // lock.
    return sandbox::held_session(shared);
  });
}

// Reads through the locked state like the getters, so printing a sandbox during a transition waits
// for its end. That includes a print in a debugger or a log line.
PyObject* sandbox_repr(PyObject* self) {
  return state_get(self, [](sandbox::SandboxState& s) {
    const auto id = s.zarizov_id();
    // An identifier is shown wrapped, as Some(...) around the quoted text, and a missing one as a
    // bare None. The agent token and the endpoint are left out.
    return "Sandbox(lifecycle=" + quote(s.lifecycle().text()) +
           ", zarizov_id=" + (id ? "Some(" + quote(*id) + ")" : std::string("None")) +
           ", bootstrap_count=" + std::to_string(s.flags.bootstrap_count) + ")";
  });
}

constexpr const char* kRunDoc =
    "Launches this sandbox's VM and returns its Session. The image is `image_identifier` (an ARN, or a name "
    "resolved by one listing) or the image this sandbox built. The agent token travels in the run-hook payload "
    "and is installed once per VM lifetime (STATE-3): a second run on the same Sandbox is refused. With `wait` "
    "(the default) it polls until the VM is RUNNING (at most `ready_timeout` seconds, 300 by default) and the "
    "daemon reports itself bootstrapped; a VM that ends first raises `LaunchDiedError` naming its "
    "`stateReason`. Windows default to 600 s idle and 600 s suspended, the lifetime to 3600 s. If `RunZarizov` "
    "fails in a way that may still have started a VM, the generated client token is kept and named in the "
    "error, and the next run sends it again so the service replays that launch instead of starting a second "
    "VM.";

// ---- egress_posture_for ------------------------------------------------------------------------

constexpr auto egress_posture_for_op = [](py::Defaulted<bool> egress, OptTexts connectors,
                                          py::Defaulted<bool> deny_egress,
                                          std::optional<Region> region) -> Result<std::string> {
  // An omitted connector list becomes an empty one, so None and [] give the same answer.
  const std::vector<std::string> arns = connectors.value_or(std::vector<std::string>{});
  // Omitted flags count as false. A combination that is refused leaves here as an error, before
  // there is a posture to label.
  QV_TRY(posture, control::egress_posture(std::move(egress).value_or(false), arns,
                                         std::move(deny_egress).value_or(false), region));
  // Python receives the label as a string and not an enum, so callers compare it with text such as
  // "open".
  return std::string(control::egress_posture_label(posture));
};

}  // namespace

PyTypeObject* create_Detached() {
  py::ClassSpec spec{"Detached",
                     "A VM handed off by `Sandbox.detach`: what `Sandbox.adopt` in another process needs to drive "
                     "it. It carries the agent token, so keep it in private storage.",
                     sizeof(py::Instance<Detached>), py::dealloc_instance<Detached>};
  spec.methods = py::rows({
      py::method<Detached, "to_dict()", detached_to_dict_op>(
          "The record as a dict: zarizov_id, endpoint, region (its name), port, agent_token. It "
          "holds the secret."),
  });
  // All five fields are exposed as they are, so region gives a Region object that can be passed to
  // Sandbox.adopt directly.
  spec.getters = {
      {"zarizov_id", py::field<&Detached::zarizov_id>, nullptr, "The VM's identifier.", nullptr},
      {"endpoint", py::field<&Detached::endpoint>, nullptr, "The HTTPS endpoint its daemon answers on.", nullptr},
      {"region", py::field<&Detached::region>, nullptr, "The region the VM runs in.", nullptr},
      {"port", py::field<&Detached::port>, nullptr,
       "The daemon port the endpoint's proxy credentials are minted for.", nullptr},
      {"agent_token", py::field<&Detached::agent_token>, nullptr,
       "The bearer the VM's daemon accepts. Never publish or log it.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<Detached>)};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_Sandbox() {
  // open_op is the body of the constructor, and the signature string tells Python which arguments
  // it takes. Building the client can fail, in which case the constructor raises.
  auto spec = py::constructible_spec_for<SandboxHandle, "Sandbox(region)", open_op>("One ZarizOV's whole life.");
  using py::OnDrop;
  // The OnDrop argument follows what a call does. Making or adopting a handle and waiting for a
  // launch use Abort, since breaking them off leaves the VM as it is. run, suspend, resume,
  // terminate and both exits use RunToEnd, because stopping halfway could leave a VM in a state
  // that this sandbox has not recorded. Choose by the same rule for a new method.
  spec.methods = py::rows({
      py::awaitable_static_method<SandboxHandle, "create_async(region)", open_op, OnDrop::Abort>(
          "The awaitable twin of the constructor: resolves to a new Sandbox."),
      py::static_twin<SandboxHandle, "adopt(region, zarizov_id, endpoint, agent_token, *, port=None)", adopt_op,
                      OnDrop::Abort>(
          "A Sandbox for a VM another process launched (see `detach`). Reads the VM once with `GetZarizov` and "
          "starts from the state the service reports, so every guard applies; never sends a run-hook payload, so "
          "`run` stays refused. The endpoint must match the one the service reports; `port` is the daemon port "
          "proxy credentials are minted for (9000 when None). Dropping an adopted sandbox never warns: its VM "
          "belongs to the process that launched it."),
      py::static_twin<SandboxHandle, "from_name(region, name, registry, *, port=None)", from_name_op, OnDrop::Abort>(
          "Adopts the VM registered under `name` in `registry` (see `adopt`), with the record's endpoint, agent "
          "token and tunnel identity. A name registered in another region is refused before any call."),
      py::method<SandboxHandle, "detach()", sandbox_detach_op>(
          "Hands the VM to another process without any AWS call and without tearing anything down: returns the "
          "`Detached` record `Sandbox.adopt` needs, and leaves this sandbox inert (every later transition is refused, "
          "`terminate` only reports, and dropping it does not warn). Only a PENDING, RUNNING, SUSPENDING or SUSPENDED "
          "VM can be handed off."),
      py::twin<SandboxHandle,
               "run(*, image_identifier=None, image_version=None, execution_role_arn=None, agent_token=None, "
               "client_token=None, launch_env=None, identity=False, egress=False, egress_network_connectors=None, "
               "deny_egress=False, shell=False, max_idle_sec=None, suspended_sec=None, auto_resume=False, "
               "max_duration_sec=None, ready_timeout=None, token_scope=None, wait=True, log_group=None, "
               "log_stream=None, disable_logging=False)",
               run_op, OnDrop::RunToEnd>(
          kRunDoc,
          ". Cancelling it lets the launch run to its end, so a VM it started is still this sandbox's to "
          "terminate."),
      py::twin<SandboxHandle, "wait_until_running(*, timeout=None)",
               [](SandboxHandle& h, OptSecs timeout) { return sandbox::wait_and_hold(h.shared, timeout); }, OnDrop::Abort>(
          "Finishes a launch made with `wait=False`: polls until the VM is RUNNING (at most `timeout` seconds, 300 "
          "by default) and the daemon reports itself bootstrapped, and returns the Session.",
          ". Cancelling it stops the wait; the launch goes on, and a later wait picks it up."),
      py::twin<SandboxHandle, "suspend()", [](SandboxHandle& h) { return sandbox::suspend_to_state(h.shared); },
               OnDrop::RunToEnd>(
          "Suspends a RUNNING VM (STATE-5) and waits for the platform to report it: returns \"SUSPENDED\", or "
          "\"TERMINATED\" for a VM that ended while suspending.",
          ". Cancelling it lets the suspend run to its end."),
      py::twin<SandboxHandle, "resume()", [](SandboxHandle& h) { return sandbox::resume_and_hold(h.shared); },
               OnDrop::RunToEnd>(
          "Resumes a SUSPENDED VM (STATE-7; a handle that believes it is RUNNING asks the service first) and waits "
          "until it runs. Nothing is re-delivered. The session follows the VM to its endpoint and mints a fresh "
          "proxy credential on its next request (STATE-8); every Session taken from this sandbox sees that. A "
          "terminated VM is refused (STATE-11), and one the service reports ended raises `WindowClosedError`.",
          ". Cancelling it lets the resume run to its end."),
      py::twin<SandboxHandle,
               "terminate(*, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, "
               "wait_for_terminated=False)",
               terminate_op, OnDrop::RunToEnd>(
          "Tears down best-effort and returns a `TeardownReport`: the VM, then (if asked) the image this sandbox "
          "built, `delete_attempts` times (20) `delete_backoff` seconds (15) apart, then the build log group, "
          "which is reported, never deleted. `wait_for_terminated` waits for TERMINATED: True for up to 300 s, a "
          "number for that many seconds. It raises only for invalid options; every other failure is in the "
          "report.",
          ". Cancelling it lets the teardown run to its end."),
      {"__enter__", py::enter_self, METH_NOARGS, "__enter__()\n--\n\nThe sandbox itself."},
      py::method<SandboxHandle, "__exit__(exc_type=None, exc_value=None, traceback=None)", exit_op, OnDrop::RunToEnd>(
          "Terminates with the default options and discards the report. Never raises; an exception from the block "
          "propagates."),
      {"__aenter__", py::aenter_self<"Sandbox.__aenter__">, METH_NOARGS,
       "__aenter__()\n--\n\nAn awaitable that answers the sandbox itself."},
      py::awaitable_method<SandboxHandle, "__aexit__(exc_type=None, exc_value=None, traceback=None)", exit_op,
                           OnDrop::RunToEnd>("The teardown of `__exit__`, awaited. Cancelling it lets the teardown "
                                             "run to its end."),
  });
  // The image methods are defined elsewhere but belong to the same Python class. They must be
  // added after the assignment to spec.methods above, which replaces the whole list and would
  // discard them.
  const auto image_rows = sandbox_image_rows();
  // Copying a row copies its pointers and not the text behind them, so the names and docs of the
  // image rows must live as long as the type does.
  spec.methods.insert(spec.methods.end(), image_rows.begin(), image_rows.end());
  // The names, functions and docs are paired by hand. All getters have the same signature, so a
  // row that points to the wrong one compiles and shows up only as a wrong value.
  spec.getters = {
      {"lifecycle", sandbox_lifecycle, nullptr,
       "The state this sandbox last saw or set, as the service spells it (\"PENDING\" ... \"TERMINATED\").",
       nullptr},
      {"token_installed", sandbox_token_installed, nullptr,
       "Whether the agent token counts as installed: only once the platform reported RUNNING (STATE-2).", nullptr},
      {"image_exists", sandbox_image_exists, nullptr, "Whether an image is recorded as existing (STATE-1).", nullptr},
      {"was_terminated", sandbox_was_terminated, nullptr,
       "Whether this VM was ever terminated; a terminated VM never returns to RUNNING (STATE-11).", nullptr},
      {"bootstrap_count", sandbox_bootstrap_count, nullptr,
       "How many times the agent token was installed; never above 1 (STATE-3).", nullptr},
      {"adopted", sandbox_adopted, nullptr, "Whether this sandbox was built by `adopt`.", nullptr},
      {"is_detached", sandbox_is_detached, nullptr, "Whether `detach` handed the VM to another process.", nullptr},
      {"zarizov_id", sandbox_zarizov_id, nullptr, "The VM's identifier, or None before a launch.", nullptr},
      {"endpoint", sandbox_endpoint, nullptr, "The VM's endpoint, or None before a launch.", nullptr},
      {"launch_image_arn", sandbox_launch_image_arn, nullptr,
       "The image identifier `run` sent (also after a refused launch); None before `run` resolved an image and on "
       "an adopted sandbox.",
       nullptr},
      {"state_reason", sandbox_state_reason, nullptr,
       "The VM's `stateReason` as last read; None when the service sent none.", nullptr},
      {"image", sandbox_image, nullptr, "The image this sandbox built, or None.", nullptr},
      {"suspended_window_seconds", sandbox_suspended_window_seconds, nullptr,
       "The suspended window the launch asked for, in seconds; None before a launch and on an adopted sandbox.",
       nullptr},
      {"tunnel_identity", sandbox_tunnel_identity, nullptr,
       "The TunnelIdentity of a launch with `identity=True`, or of the adopted record that carries one; None "
       "otherwise. It holds the host's secret seed.",
       nullptr},
      {"session", sandbox_session, nullptr,
       "The VM's Session: a new object on every read, each reaching the same session through this sandbox; None "
       "when the sandbox holds none (before a launch, after terminate or detach).",
       nullptr},
  };
  // The repr needs the lock and the shared state, so the class uses sandbox_repr, written above,
  // in place of the generic py::repr_slot that the two record classes use.
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(sandbox_repr)},
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_TeardownReport() {
  py::ClassSpec spec{"TeardownReport",
                     "What terminate did and what it left behind. Terminate never raises: every failure it swallowed "
                     "is a line in `failures`, and whatever was asked to be deleted but still exists is named in "
                     "`undeleted`.",
                     sizeof(py::Instance<TeardownReport>), py::dealloc_instance<TeardownReport>};
  // The dict form is built by report_to_dict_op, whose key spellings differ in part from the
  // attribute names below.
  spec.methods = py::rows({
      py::method<TeardownReport, "to_dict()", report_to_dict_op>(
          "The report as a dict: terminateAccepted, imageDeleted, lifecycle, undeleted, failures, "
          "leaked."),
  });
  // lifecycle needs its own getter to become text. leaked names a member function, so it is worked
  // out from the report on each read and cannot contradict undeleted.
  spec.getters = {
      {"terminate_accepted", py::field<&TeardownReport::terminate_accepted>, nullptr,
       "Whether `TerminateZarizov` was accepted.", nullptr},
      {"image_deleted", py::field<&TeardownReport::image_deleted>, nullptr,
       "Whether the image was deleted; None when deletion was not asked for.", nullptr},
      {"lifecycle", report_lifecycle, nullptr,
       "The lifecycle the sandbox ended in: \"TERMINATING\" unless terminate was asked to wait and the wait "
       "saw TERMINATED.",
       nullptr},
      {"undeleted", py::field<&TeardownReport::undeleted>, nullptr,
       "Identifiers of everything asked to be deleted that still exists, in the order found.", nullptr},
      {"failures", py::field<&TeardownReport::failures>, nullptr,
       "Every failure the teardown swallowed, in the order it hit them.",
       nullptr},
      {"leaked", py::field<&TeardownReport::leaked>, nullptr, "True exactly when `undeleted` is not empty.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<TeardownReport>)};
  return py::create_type(std::move(spec));
}

// Collects the module-level functions of this group: the posture query defined here and the image
// functions, returned as one list.
std::vector<PyMethodDef> sandbox_functions() {
  std::vector<PyMethodDef> functions = py::rows({
      py::function<"egress_posture_for(egress=False, connectors=None, deny_egress=False, *, region=None)",
                   egress_posture_for_op>(
          "The egress posture a launch with these network options would report: \"open\" with the managed "
          "INTERNET_EGRESS connector, \"best-effort\" with `deny_egress` (advisory proxy variables that point at a "
          "black hole), else \"unsealed\". Raises `InvalidArgError` for the combinations a launch refuses. No AWS "
          "call."),
  });
  // Held in a local so that begin and end below refer to the same vector. Two separate calls would
  // give iterators into two different lists.
  const auto images = image_functions();
  functions.insert(functions.end(), images.begin(), images.end());
  return functions;
}

}  // namespace quorvel::bindings

