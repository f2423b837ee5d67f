// The agents group's value classes (AgentSpec, BearerToken) and its module
// functions.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/agents.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/bedrock_token.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/agents/constants.hpp"
#include "domain/agents/prompt_command.hpp"
#include "domain/result.hpp"

namespace quorvel::bindings {
namespace {

using agents::AgentSpec;
using agents::BearerToken;
using py::call_self;
using OptText = std::optional<std::string>;

// ---- AgentSpec -----------------------------------------------------------------------------

Result<AgentSpec> make_spec(const std::string& agent, OptText model, OptText cli_version) {
  // A name that parse_kind refuses ends the function here with its error, so an AgentSpec is built
  // only from a kind that parsed.
  QV_TRY(kind, agents::parse_kind(agent));
  return AgentSpec{kind, std::move(model), std::move(cli_version)};
}

// The lambda captures nothing, which is what lets it be passed as a template argument to
// constructible_spec_for below. Its parameter types match the signature string given there: one
// required text, then two that may be None.
constexpr auto spec_new_op = [](std::string agent, OptText model, OptText cli_version) {
  return make_spec(agent, std::move(model), std::move(cli_version));
};

// The kind comes from the template argument, so there is no text to parse and nothing to refuse.
// That is why this returns a plain AgentSpec where make_spec returns a Result.
template <agents::AgentKind Kind>
constexpr auto spec_of_kind = [](OptText model, OptText cli_version) {
  return AgentSpec{Kind, std::move(model), std::move(cli_version)};
};

PyObject* spec_agent(PyObject* self, void*) {
  return call_self<AgentSpec>(self, [](AgentSpec& s) { return std::string(agents::kind_name(s.agent)); });
}
// Goes through resolved_model() instead of binding the stored optional, so a spec made with
// model=None still reports a name. The getter therefore does not show whether an override was
// given.
PyObject* spec_model(PyObject* self, void*) {
  return call_self<AgentSpec>(self, [](AgentSpec& s) { return std::string(s.resolved_model()); });
}
PyObject* spec_headless_command(PyObject* self, void*) {
  return call_self<AgentSpec>(self, [](AgentSpec& s) {
    // The placeholder brings its own single quotes, so it stands in the shell line as one quoted
    // word. The mode is fixed here, so the line shown does not depend on the mode a prompt is
    // later run in.
    return agents::headless_command(s.agent, agents::PermissionMode::AgentDefault, "'<TASK>'");
  });
}
PyObject* spec_richcompare(PyObject* a, PyObject* b, int op) {
  return py::entry([&]() -> py::Ref {
    // Returning NotImplemented, not False or an error, leaves the decision to Python. For example,
    // spec == "codex" falls back to identity and gives False, while spec < spec raises TypeError.
    // The type check on b must come before value_of reads it; a needs none, because Python calls
    // the slot on an instance of the class.
    if ((op != Py_EQ && op != Py_NE) || !py::is_instance<AgentSpec>(b)) return py::Ref::borrow(Py_NotImplemented);
    const bool equal = py::value_of<AgentSpec>(a) == py::value_of<AgentSpec>(b);
    return py::to_python(op == Py_EQ ? equal : !equal);
  });
}

// ---- BearerToken ---------------------------------------------------------------------------

constexpr auto token_expose_op = [](BearerToken& t) { return t.text; };

// ---- Functions -----------------------------------------------------------------------------

constexpr auto agent_constants_op = [] {
  py::DictBuilder profiles;
  for (const auto& p : agents::kProfiles) {
    // The temporary string behind c_str() lives until the end of the full expression, so the key
    // is still valid while set runs. Each profile becomes a nested dict under its name.
    profiles.set(std::string(p.name).c_str(), py::DictBuilder()
                                                  .set("npm_package", std::string(p.npm_package))
                                                  .set("default_model", std::string(p.default_model))
                                                  .set("verified", std::string(p.verified))
                                                  .take());
  }
  std::vector<std::string> defaults;
  // Only the kind names are listed; a model or CLI version carried by a default spec does not
  // appear in this list.
  for (const auto& spec : agents::default_agents()) defaults.emplace_back(agents::kind_name(spec.agent));
  // Everything is built afresh on each call, so a caller that edits the returned dict does not
  // affect the next one. The token lifetime is cast to double, the same type the mint functions
  // take for ttl_seconds.
  return py::DictBuilder()
      .set("uid", agents::kAgentUid)
      .set("gid", agents::kAgentGid)
      .set("workdir", std::string(agents::kWorkdir))
      .set("env_file", std::string(agents::kEnvFile))
      .set("codex_config_file", std::string(agents::kCodexConfigFile))
      .set("marker_file", std::string(agents::kMarkerFile))
      .set("default_memory_mib", agents::kDefaultMemoryMib)
      .set("default_prompt_timeout_sec", agents::kDefaultPromptTimeoutSec)
      .set("max_token_lifetime_sec", static_cast<double>(agents::kMaxTokenLifetimeSecs))
      .set("default_agents", defaults)
      .set("profiles", profiles.take())
      .take();
};

constexpr auto mint_op = [](Region region, std::optional<double> ttl_seconds) {
  return mint_from_chain(std::move(region), ttl_seconds);
};

constexpr auto mint_with_credentials_op = [](Region region, std::string access_key_id, std::string secret_access_key,
                                             OptText session_token, double credentials_expires_at,
                                             std::optional<double> ttl_seconds) {
  // ttl_seconds is handed on as the optional it arrived as, whereas mint_from_chain resolves its
  // lifetime before calling core.
  return core::mint_bedrock_token_with_credentials(region, std::move(access_key_id), std::move(secret_access_key),
                                                   std::move(session_token), credentials_expires_at, ttl_seconds);
};

}  // namespace

// Defined outside the unnamed namespace because agents.hpp shares it with the group's other
// sources. The region is taken by value, so the coroutine frame owns it across the suspension.
rt::Task<Result<BearerToken>> mint_from_chain(Region region, std::optional<double> ttl_seconds) {
  QV_CO_TRY(lifetime, agents::token_lifetime(ttl_seconds));
  // Called only for its error: the whole-second value is dropped and the lifetime from the line
  // above goes on to core. Both checks precede the mint, so a refused ttl_seconds ends the task
  // before the credential chain is asked for anything.
  QV_CO_CHECK(agents::lifetime_whole_seconds(lifetime));
  auto minting = core::mint_bedrock_token_from_chain(std::move(region), lifetime);
  co_return co_await minting;
}

// The name is fixed by the QUORVEL_CLASSES table, which declares create_AgentSpec and registers it
// for the type, so renaming one side breaks the other.
PyTypeObject* create_AgentSpec() {
  auto spec = py::constructible_spec_for<AgentSpec, "AgentSpec(agent, *, model=None, cli_version=None)", spec_new_op>(
      "One coding agent to put in a VM: its kind (\"claude-code\" or \"codex\"), an optional model override (a "
      "Bedrock inference-profile id) and an optional pinned CLI version.");
  spec.methods = py::rows({
      py::static_method<AgentSpec, "claude_code(*, model=None, cli_version=None)",
                        spec_of_kind<agents::AgentKind::ClaudeCode>>("The Claude Code spec."),
      py::static_method<AgentSpec, "codex(*, model=None, cli_version=None)", spec_of_kind<agents::AgentKind::Codex>>(
          "The Codex spec."),
  });
  // The null third member of each row is the setter, so assigning to these attributes from Python
  // raises AttributeError.
  spec.getters = {
      {"agent", spec_agent, nullptr, "The kind's name: \"claude-code\" or \"codex\".", nullptr},
      {"model", spec_model, nullptr, "The model the agent uses: the override, or the kind's default.", nullptr},
      {"cli_version", py::field<&AgentSpec::cli_version>, nullptr,
       "The pinned CLI version, or None for the registry's latest.",
       nullptr},
      {"headless_command", spec_headless_command, nullptr,
       "The shell line a prompt is equivalent to, in mode \"agent-default\", with '<TASK>' where the task goes. "
       "The prompt itself passes the task as one argument of its own, never through a shell.",
       nullptr},
  };
  spec.slots = {
      py::repr_of(py::repr_slot<AgentSpec>),
      {Py_tp_richcompare, reinterpret_cast<void*>(spec_richcompare)},
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_BearerToken() {
  // Filled in by hand with no constructor operation; in this group tokens come out of the mint
  // functions. The size and the dealloc function must name the same value type, since one reserves
  // the room and the other destroys what is in it.
  py::ClassSpec spec{"BearerToken",
                     "A short-lived Amazon Bedrock bearer token, minted locally from a presigned request. The text "
                     "is a secret: the repr shows only its length.",
                     sizeof(py::Instance<BearerToken>), py::dealloc_instance<BearerToken>};
  spec.methods = py::rows({
      py::method<BearerToken, "expose()", token_expose_op>(
          "The token text, for a caller writing it into an environment itself. Keep it out of logs."),
  });
  spec.getters = {
      {"expires_at", py::field<&BearerToken::expires_at_secs>, nullptr,
       "When the service stops accepting it, in Unix seconds: the signing second plus the whole-second lifetime, "
       "or the signing credentials' expiry when that comes first.",
       nullptr},
      {"region", py::field<&BearerToken::region>, nullptr, "The region it was minted for.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<BearerToken>)};
  return py::create_type(std::move(spec));
}

std::vector<PyMethodDef> agents_functions() {
  std::vector<PyMethodDef> out = py::rows({
      py::function<"agent_constants()", agent_constants_op>(
          "The agents' fixed values as a new dict: the agent user's ids, the guest paths, the "
          "default image memory, prompt timeout and token lifetime, the default agent list and each kind's profile."),
  });
  // A PyMethodDef holds bare pointers, so appending copies the pointers and not the names or docs
  // they point to. The order of the append calls is the publication order.
  const auto append = [&out](std::vector<PyMethodDef> rows) { out.insert(out.end(), rows.begin(), rows.end()); };
  append(agent_access_functions());
  append(py::rows({
      py::function_twin<"mint_bedrock_token(region, *, ttl_seconds=None)", mint_op, py::OnDrop::Abort>(
          "Mints a Bedrock bearer token for `region` with the default AWS credential chain, locally (no call to "
          "Bedrock). `ttl_seconds` is between 1 and 43200 (the default); whole seconds count. The credentials' own "
          "expiry caps `expires_at`."),
  }));
  // A plain function with no awaitable twin. credentials_expires_at is required although it
  // follows session_token=None, which Python allows because both come after the `*`.
  append(py::rows({
      py::function<"mint_bedrock_token_with_credentials(region, *, access_key_id, secret_access_key, "
                   "session_token=None, credentials_expires_at, ttl_seconds=None)",
                   mint_with_credentials_op>(
          "Mints a Bedrock bearer token from explicit credentials and their expiry (Unix seconds, as STS reports "
          "`Expiration`), without touching the process environment. No call is made."),
  }));
  append(agent_prompt_functions());
  return out;
}

}  // namespace quorvel::bindings
