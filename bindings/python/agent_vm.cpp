// AgentVm and prompt_agent: a VM with coding agents in it, and prompting one.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/launch.hpp"
#include "app/agents/vm.hpp"
#include "app/sandbox/operations.hpp"
#include "app/sandbox/sandbox_calls.hpp"
#include "bindings/python/agents.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/arg_enums.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/agent_vm.hpp"
#include "domain/agents/constants.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {
namespace {

using agents::AgentSpec;
using py::call_self;
using OptText = std::optional<std::string>;
using OptU32 = std::optional<std::uint32_t>;
using OptSecs = std::optional<double>;
using OptSpecs = std::optional<std::vector<AgentSpec>>;
using OptObject = std::optional<py::Ref>;

// Serves both the constructor and `create_async`, so the two cannot drift apart. An omitted agent
// list is passed on as an empty optional; the default agent is not chosen here.
constexpr auto open_op = [](Region region, OptSpecs agents) {
  return core::open_agent_vm(std::move(region), std::move(agents));
};

// The id, the endpoint and the token are three strings in a row, so a changed order would compile
// and adopt the VM with the wrong values. Keep it in step with the signature string of the `adopt`
// row.
constexpr auto adopt_op = [](Region region, std::string zarizov_id, std::string endpoint, std::string agent_token,
                             OptSpecs agents, std::optional<std::uint16_t> port) {
  return core::adopt_agent_vm(std::move(region), std::move(zarizov_id), std::move(endpoint), std::move(agent_token),
                        std::move(agents), port);
};

// The registry handle is a by-value parameter, so moving its store out empties this parameter and
// nothing else.
constexpr auto from_name_op = [](Region region, std::string name, NameRegistryHandle registry, OptSpecs agents,
                                 std::optional<std::uint16_t> port) {
  return core::agent_vm_from_name(std::move(region), std::move(name), std::move(registry.store), std::move(agents),
                                  port);
};

// Collects the keywords in one struct, lets run_keywords combine them with this VM's agents, and
// runs the launch on the shared sandbox state. That state is also what the `sandbox` and `session`
// getters read, so they see the launched VM.
constexpr auto launch_op = [](AgentVmHandle& vm, std::string image_identifier, OptText execution_role_arn,
                              OptText agent_token, OptText client_token, OptU32 max_idle_sec, OptU32 suspended_sec,
                              std::optional<bool> auto_resume, OptU32 max_duration_sec, OptText image_version,
                              std::optional<std::vector<std::string>> egress_network_connectors, OptText log_group,
                              OptText log_stream, std::optional<bool> disable_logging,
                              std::optional<std::map<std::string, std::string>> launch_env, std::optional<bool> shell,
                              OptSecs ready_timeout) {
  // Filling the fields by name guards against mix-ups among the many parameters of equal type. A
  // new keyword needs three matching changes: the signature string of the `launch` row, the
  // parameter at the same position, and an assignment here.
  agents::LaunchKeywords k;
  k.image_identifier = std::move(image_identifier);
  k.execution_role_arn = std::move(execution_role_arn);
  k.agent_token = std::move(agent_token);
  k.client_token = std::move(client_token);
  k.max_idle_sec = max_idle_sec;
  k.suspended_sec = suspended_sec;
  // An omitted flag becomes false, as the signature string shows; the same holds for
  // disable_logging and shell. The durations stay optional instead, so later code can still tell
  // an omitted value from a given one.
  k.auto_resume = auto_resume.value_or(false);
  k.max_duration_sec = max_duration_sec;
  k.image_version = std::move(image_version);
  // Passed on unchanged, so None and an empty list arrive as different values; the documented rule
  // that both mean managed internet egress is not applied here.
  k.egress_network_connectors = std::move(egress_network_connectors);
  k.log_group = std::move(log_group);
  k.log_stream = std::move(log_stream);
  k.disable_logging = disable_logging.value_or(false);
  k.launch_env = std::move(launch_env);
  k.shell = shell.value_or(false);
  // Stays empty when omitted: the documented 300 seconds are not filled in at this point.
  k.ready_timeout = ready_timeout;
  return sandbox::run_and_hold(vm.shared, agents::run_keywords(std::move(k), vm.agents));
};

// Omitted switches fall back to false, and an omitted wait to a default WaitForTerminated, which
// the signature shows as False. delete_attempts and delete_backoff stay optional, leaving their
// defaults to from_args or what follows it.
constexpr auto terminate_op = [](AgentVmHandle& vm, py::Defaulted<bool> delete_image,
                                 py::Defaulted<bool> delete_log_group, OptU32 delete_attempts, OptSecs delete_backoff,
                                 py::Defaulted<WaitForTerminated> wait_for_terminated) {
  return sandbox::terminate_with(
      vm.shared, sandbox::TerminateOptions::from_args(std::move(delete_image).value_or(false),
                                                      std::move(delete_log_group).value_or(false), delete_attempts,
                                                      delete_backoff,
                                                      std::move(wait_for_terminated).value_or(WaitForTerminated{})));
};

// The prompt is built first, from the handle itself, and then started over the shared state.
// Without `timeout_sec` the optional stays empty, and the task has no budget.
constexpr auto prompt_op = [](AgentVmHandle& vm, std::string agent, std::string task, OptSecs timeout_sec,
                              OptText exec_id, OptText permission_mode, std::optional<bool> reap_group_on_exit) {
  // vm_prompt takes permission_mode before exec_id, while this operation receives them the other
  // way round. Both are optional strings, so a swap would compile and send the mode as the id.
  auto prompt = agents::vm_prompt(vm, std::move(agent), std::move(task), timeout_sec, std::move(permission_mode),
                                  std::move(exec_id), reap_group_on_exit);
  return agents::prompt_vm(vm.shared, std::move(prompt), core::system_exec_ids());
};

// Differs from prompt_op in that the budget has a default: waiting for an unbounded task could
// last forever. As documented, the wait allows the budget plus 60 s, so 900 s of budget gives a
// wait of up to 960 s.
constexpr auto prompt_sync_op = [](AgentVmHandle& vm, std::string agent, std::string task,
                                   py::Defaulted<double> timeout, OptText exec_id, OptText permission_mode,
                                   std::optional<bool> reap_group_on_exit) {
  // The fallback comes from the constant, while the signature string spells out 900.0; a change to
  // one has to be made to the other.
  auto prompt = agents::vm_prompt(vm, std::move(agent), std::move(task),
                                  std::move(timeout).value_or(agents::kDefaultPromptTimeoutSec),
                                  std::move(permission_mode), std::move(exec_id), reap_group_on_exit);
  return agents::prompt_sync_vm(vm.shared, std::move(prompt), core::system_exec_ids());
};

// There is no VM handle here, so the request is built directly and nothing compares the agent with
// a list. Only the kind is read from the AgentSpec; whatever else it holds has no effect on this
// prompt.
constexpr auto prompt_agent_op = [](session::HeldSession session, AgentSpec agent, std::string task,
                                    OptSecs timeout_sec, OptText exec_id, OptText permission_mode,
                                    std::optional<bool> reap_group_on_exit) {
  // The defaults are filled in on the spot, whereas the AgentVm operations pass their optionals on
  // to vm_prompt. \"agent-default\" and false must stay equal to the defaults in the signature
  // string of `prompt_agent`.
  auto prompt = agents::prompt_request(std::string(agents::kind_name(agent.agent)), std::move(task), timeout_sec,
                                       permission_mode.value_or("agent-default"), std::move(exec_id),
                                       reap_group_on_exit.value_or(false));
  return agents::prompt_session(std::move(session), std::move(prompt), core::system_exec_ids());
};

// `ttl_seconds` reaches nothing but the minting callback, so it does not change the lifetime of a
// token the caller passes in.
constexpr auto install_access_op = [](AgentVmHandle& vm, std::optional<agents::BearerToken> token,
                                      OptSecs ttl_seconds) {
  // The callback captures copies of the region and the lifetime, not `vm`, so it stays valid if it
  // runs after this function has returned. The installer is passed in as well, and it is the same
  // core function that the module-level `install_agent_access` uses.
  return agents::install_on_vm(
      vm.shared, vm.agents, std::move(token),
      [region = vm.region, ttl_seconds] { return mint_from_chain(region, ttl_seconds); }, core::install_agent_access);
};

// Acts on the state shared with handles from the `sandbox` getter, so they are affected by the
// detach too.
constexpr auto vm_detach_op = [](AgentVmHandle& vm) { return sandbox::detach(vm.shared); };

// Python passes three exception arguments to an exit method, all None when the block ended
// normally. They are accepted and ignored, so the teardown is the same after success and failure.
// `__exit__` and `__aexit__` share this operation.
constexpr auto exit_op = [](AgentVmHandle& vm, OptObject, OptObject, OptObject) {
  return sandbox::exit_teardown(vm.shared);
};

// The list is sorted for the caller, while vm_repr walks vm.agents in its stored order.
PyObject* vm_agents(PyObject* self, void*) {
  return call_self<AgentVmHandle>(self, [](AgentVmHandle& vm) { return agents::sorted_by_kind(vm.agents); });
}
// Wraps the same shared pointer in a SandboxHandle: a suspend or terminate through it acts on this
// VM, and the state lives on even if the AgentVm object goes first.
PyObject* vm_sandbox(PyObject* self, void*) {
  return call_self<AgentVmHandle>(self, [](AgentVmHandle& vm) { return SandboxHandle{vm.shared}; });
}
PyObject* vm_session(PyObject* self, void*) {
  return call_self<AgentVmHandle>(self, [](AgentVmHandle& vm) -> std::optional<session::HeldSession> {
    // A getter cannot co_await, so the lock is taken by blocking. The guard covers both the test
    // and the making of the held session, so the session cannot be replaced between them by code
    // that takes this lock.
    rt::Mutex::Guard guard = py::mutex_lock_blocking(vm.shared->lock());
    // The empty optional is what Python sees as None, the answer before a launch.
    if (!vm.shared->state().session) return std::nullopt;
    return sandbox::held_session(vm.shared);
  });
}

PyObject* vm_repr(PyObject* self) {
  return call_self<AgentVmHandle>(self, [](AgentVmHandle& vm) {
    std::string names;
    for (const auto& spec : vm.agents) {
      // The separator goes before each name except the first: no agents give [], one gives the
      // bare name, and two are joined by a single comma and space.
      if (!names.empty()) names += ", ";
      names += quote(agents::kind_name(spec.agent));
    }
    // Taken after the names are joined, since they come from the handle and not from the shared
    // state. The guard lives until the returned string is complete, so the lifecycle and the id
    // describe the same moment.
    rt::Mutex::Guard guard = py::mutex_lock_blocking(vm.shared->lock());
    const auto& state = vm.shared->state();
    // The id may be absent, and it is dereferenced below only when present: the text shows
    // Some(...) around a quoted id, or a bare None.
    const auto id = state.zarizov_id();
    return "AgentVm(agents=[" + names + "], lifecycle=" + quote(state.lifecycle().text()) +
           ", zarizov_id=" + (id ? "Some(" + quote(*id) + ")" : std::string("None")) + ")";
  });
}

constexpr const char* kClassDoc =
    "A VM with coding agents in it: a sandbox plus the agents it is built for (Claude Code alone unless told "
    "otherwise). The steps, one method each: an image with the agents in it; `launch`; `install_access`; "
    "`prompt` or `prompt_sync`; `terminate`. `sandbox` and `session` reach the same VM for suspend, resume, file "
    "transfers and any other exec.";

}  // namespace

// Assembles the Python type in steps: the constructor from its signature string and open_op, then
// methods, getters and slots, and finally the type itself from the finished spec.
PyTypeObject* create_AgentVm() {
  auto spec = py::constructible_spec_for<AgentVmHandle, "AgentVm(region, agents=None)", open_op>(kClassDoc);
  using py::OnDrop;
  // Each operation row ties a signature string to its operation, and parameter names and order
  // must agree between them. The drop policy settles what cancelling does. Launching and tearing
  // down use RunToEnd, so that a started VM stays in this object's hands and a teardown is not cut
  // short. Adopting, installing access and prompting use Abort; a cancelled prompt may still have
  // started its task, hence the advice to pass an `exec_id`.
  spec.methods = py::rows({
      py::awaitable_static_method<AgentVmHandle, "create_async(region, agents=None)", open_op, OnDrop::Abort>(
          "The awaitable twin of the constructor: resolves to a new AgentVm."),
      py::static_twin<AgentVmHandle, "adopt(region, zarizov_id, endpoint, agent_token, agents=None, *, port=None)",
                      adopt_op, OnDrop::Abort>(
          "An AgentVm for a VM another process launched (see `detach`), adopted as `Sandbox.adopt` does. `agents` "
          "states what the VM carries (Claude Code alone when None); `installed_agents(session)` reads it from the "
          "VM when unknown."),
      py::static_twin<AgentVmHandle, "from_name(region, name, registry, agents=None, *, port=None)", from_name_op,
                      OnDrop::Abort>(
          "Adopts the VM registered under `name` in `registry`, as `Sandbox.from_name` does (a name registered in "
          "another region, or none, is refused), with `agents` stating what it carries (Claude Code alone when "
          "None)."),
      py::twin<AgentVmHandle,
               "launch(*, image_identifier, execution_role_arn=None, agent_token=None, client_token=None, "
               "max_idle_sec=None, suspended_sec=None, auto_resume=False, max_duration_sec=None, image_version=None, "
               "egress_network_connectors=None, log_group=None, log_stream=None, disable_logging=False, "
               "launch_env=None, shell=False, ready_timeout=None)",
               launch_op, OnDrop::RunToEnd>(
          "Launches the VM from `image_identifier` (an ARN, or a name resolved by one listing), waits until it runs "
          "and its daemon answers (`ready_timeout` seconds for RUNNING, 300 by default), and returns its Session. "
          "Egress is never off: without connectors (or with an empty list) the managed internet egress is asked "
          "for, with a list exactly those connectors are sent, and their VPC must reach Bedrock. A generated client "
          "token is named after the agent VM (run-agent-vm-claude-code-...).",
          ". Cancelling it lets the launch run to its end, so a VM it started is still this object's to terminate."),
      agent_image_rows(),
      py::twin<AgentVmHandle, "install_access(*, token=None, ttl_seconds=None)", install_access_op, OnDrop::Abort>(
          "Installs agent access for this VM's agents (see `install_agent_access`) and returns the token used. "
          "Without `token` one is minted for the VM's region with the default credential chain, living "
          "`ttl_seconds` (43200, the ceiling, when None); call again before its `expires_at` to refresh it."),
      py::twin<AgentVmHandle,
               "prompt(agent, task, *, timeout_sec=None, exec_id=None, permission_mode=\"agent-default\", "
               "reap_group_on_exit=False)",
               prompt_op, OnDrop::Abort>(
          "Starts the agent's CLI once with `task` as user 1000 in /workspace and returns its ExecHandle without "
          "waiting. The task is passed as one argument, never through a shell; a task that is empty, holds a NUL, "
          "is longer than 131071 bytes or begins with \"-\" is refused before anything starts. `timeout_sec` is the "
          "daemon-side budget (none without it); `permission_mode` \"unrestricted\" gives the CLI its flag that "
          "skips permission checks.",
          ". Cancelling it before the daemon answers may leave the task started; pass an `exec_id` to find it."),
      py::twin<AgentVmHandle,
               "prompt_sync(agent, task, *, timeout=900.0, exec_id=None, permission_mode=\"agent-default\", "
               "reap_group_on_exit=False)",
               prompt_sync_op, OnDrop::Abort>(
          "Runs the agent's CLI once with `task` (as `prompt` does, with `timeout` as the daemon-side budget), "
          "waits for it and acknowledges it, and returns the ExecResult. A task that hits its budget comes back "
          "timed out, with what it wrote: the wait allows the budget plus 60 s for the daemon to end it.",
          ". Cancelling it stops the wait; the task runs on in the VM until its budget ends."),
      py::method<AgentVmHandle, "detach()", vm_detach_op>(
          "Hands the VM to another process without any AWS call: returns the `Detached` record "
          "`AgentVm.adopt` needs (with the same agents), and leaves this object inert."),
      py::twin<AgentVmHandle,
               "terminate(*, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, "
               "wait_for_terminated=False)",
               terminate_op, OnDrop::RunToEnd>(
          "Tears the VM down best-effort, as `Sandbox.terminate` does, and returns the `TeardownReport`. It raises "
          "only for invalid options.",
          ". Cancelling it lets the teardown run to its end."),
      {"__enter__", py::enter_self, METH_NOARGS, "__enter__()\n--\n\nThe agent VM itself."},
      py::method<AgentVmHandle, "__exit__(exc_type=None, exc_value=None, traceback=None)", exit_op, OnDrop::RunToEnd>(
          "Terminates with the default options and discards the report. Never raises; an exception from the block "
          "propagates."),
      {"__aenter__", py::aenter_self<"AgentVm.__aenter__">, METH_NOARGS,
       "__aenter__()\n--\n\nAn awaitable that answers the agent VM itself."},
      py::awaitable_method<AgentVmHandle, "__aexit__(exc_type=None, exc_value=None, traceback=None)", exit_op,
                           OnDrop::RunToEnd>("The teardown of `__exit__`, awaited. Cancelling it lets the teardown "
                                             "run to its end."),
  });
  // The third field is the setter. It is null in each entry, so these attributes are read-only and
  // assigning to one raises AttributeError. `agents`, `sandbox` and `session` are computed on
  // access, not stored on the Python object.
  spec.getters = {
      {"agents", vm_agents, nullptr,
       "The agents, as a new list of AgentSpec copies with claude-code before codex.", nullptr},
      {"region", py::field<&AgentVmHandle::region>, nullptr, "The region given at construction.", nullptr},
      {"sandbox", vm_sandbox, nullptr, "The sandbox this VM drives, for suspend, resume, and the lifecycle getters.",
       nullptr},
      {"session", vm_session, nullptr, "The VM's Session, held through its sandbox; None before a launch.", nullptr},
  };
  // Python slot tables hold functions as void pointers, so the cast drops type checking: vm_repr
  // must keep the signature of a repr function, one object in and a new string object out.
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(vm_repr)},
  };
  // The spec is moved away here, so anything added to the type has to be set above this line.
  return py::create_type(std::move(spec));
}

// A module-level function rather than a method, because its caller may hold a Session and no
// AgentVm. It is a twin row under Abort, like `AgentVm.prompt`.
std::vector<PyMethodDef> agent_prompt_functions() {
  return py::rows({
      py::function_twin<"prompt_agent(session, agent, task, *, timeout_sec=None, exec_id=None, "
                        "permission_mode=\"agent-default\", reap_group_on_exit=False)",
                        prompt_agent_op, py::OnDrop::Abort>(
          "Starts `agent`'s CLI once with `task` over `session`, as `AgentVm.prompt` does, for a process that "
          "holds only a Session; nothing checks which agents the VM carries. Returns the ExecHandle without "
          "waiting.",
          ". Cancelling it before the daemon answers may leave the task started; pass an `exec_id` to find it."),
  });
}

}  // namespace quorvel::bindings
