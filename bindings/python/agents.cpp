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

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---- AgentSpec -----------------------------------------------------------------------------

Result<AgentSpec> make_spec(const std::string& agent, OptText model, OptText cli_version) {
  QV_TRY(kind, agents::parse_kind(agent));
  return AgentSpec{kind, std::move(model), std::move(cli_version)};
}

const py::Signature kSpecNew{nullptr, "AgentSpec(agent, *, model=None, cli_version=None)"};
PyObject* spec_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return py::construct(kSpecNew, args, kwargs, [](std::string agent, OptText model, OptText cli_version) {
    return make_spec(agent, std::move(model), std::move(cli_version));
  });
}

const py::Signature kClaudeCode{"AgentSpec", "claude_code(*, model=None, cli_version=None)"};
const py::Signature kCodex{"AgentSpec", "codex(*, model=None, cli_version=None)"};

template <agents::AgentKind Kind>
PyObject* spec_of_kind(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  const py::Signature& sig = Kind == agents::AgentKind::ClaudeCode ? kClaudeCode : kCodex;
  return py::call(sig, a, n, kw, [](OptText model, OptText cli_version) {
    return AgentSpec{Kind, std::move(model), std::move(cli_version)};
  });
}

PyObject* spec_agent(PyObject* self, void*) {
  return call_self<AgentSpec>(self, [](AgentSpec& s) { return std::string(agents::kind_name(s.agent)); });
}
PyObject* spec_model(PyObject* self, void*) {
  return call_self<AgentSpec>(self, [](AgentSpec& s) { return std::string(s.resolved_model()); });
}
PyObject* spec_headless_command(PyObject* self, void*) {
  return call_self<AgentSpec>(self, [](AgentSpec& s) {
    return agents::headless_command(s.agent, agents::PermissionMode::AgentDefault, "'<TASK>'");
  });
}
PyObject* spec_richcompare(PyObject* a, PyObject* b, int op) {
  return py::entry([&]() -> py::Ref {
    if ((op != Py_EQ && op != Py_NE) || !py::is_instance<AgentSpec>(b)) return py::Ref::borrow(Py_NotImplemented);
    const bool equal = py::value_of<AgentSpec>(a) == py::value_of<AgentSpec>(b);
    return py::to_python(op == Py_EQ ? equal : !equal);
  });
}

// ---- BearerToken ---------------------------------------------------------------------------

PyObject* token_expose(PyObject* self, PyObject*) {
  return call_self<BearerToken>(self, [](BearerToken& t) { return t.text; });
}

// ---- Functions -----------------------------------------------------------------------------

PyObject* agent_constants(PyObject*, PyObject*) {
  return py::call0([] {
    py::DictBuilder profiles;
    for (const auto& p : agents::kProfiles) {
      profiles.set(std::string(p.name).c_str(), py::DictBuilder()
                                                    .set("npm_package", std::string(p.npm_package))
                                                    .set("default_model", std::string(p.default_model))
                                                    .set("verified", std::string(p.verified))
                                                    .take());
    }
    std::vector<std::string> defaults;
    for (const auto& spec : agents::default_agents()) defaults.emplace_back(agents::kind_name(spec.agent));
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
  });
}

constexpr auto mint_op = [](Region region, std::optional<double> ttl_seconds) {
  return mint_from_chain(std::move(region), ttl_seconds);
};

const py::Signature kMintWithCredentials{
    nullptr,
    "mint_bedrock_token_with_credentials(region, *, access_key_id, secret_access_key, session_token=None, "
    "credentials_expires_at, ttl_seconds=None)"};
PyObject* mint_with_credentials(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kMintWithCredentials, a, n, kw,
                  [](Region region, std::string access_key_id, std::string secret_access_key, OptText session_token,
                     double credentials_expires_at, std::optional<double> ttl_seconds) {
                    return core::mint_bedrock_token_with_credentials(
                        region, std::move(access_key_id), std::move(secret_access_key), std::move(session_token),
                        credentials_expires_at, ttl_seconds);
                  });
}

}  // namespace

rt::Task<Result<BearerToken>> mint_from_chain(Region region, std::optional<double> ttl_seconds) {
  QV_CO_TRY(lifetime, agents::token_lifetime(ttl_seconds));
  QV_CO_CHECK(agents::lifetime_whole_seconds(lifetime));
  auto minting = core::mint_bedrock_token_from_chain(std::move(region), lifetime);
  co_return co_await minting;
}

PyTypeObject* create_AgentSpec() {
  py::ClassSpec spec{"AgentSpec",
                     "AgentSpec(agent, *, model=None, cli_version=None)\n--\n\n"
                     "One coding agent to put in a VM: its kind (\"claude-code\" or \"codex\"), an optional model "
                     "override (a Bedrock inference-profile id) and an optional pinned CLI version.",
                     sizeof(py::Instance<AgentSpec>), py::dealloc_instance<AgentSpec>};
  spec.constructible = true;
  constexpr int kStatic = kFast | METH_STATIC;
  spec.methods = {
      {"claude_code", py::as_cfunction(spec_of_kind<agents::AgentKind::ClaudeCode>), kStatic,
       "claude_code(*, model=None, cli_version=None)\n--\n\nThe Claude Code spec."},
      {"codex", py::as_cfunction(spec_of_kind<agents::AgentKind::Codex>), kStatic,
       "codex(*, model=None, cli_version=None)\n--\n\nThe Codex spec."},
  };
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
      {Py_tp_new, reinterpret_cast<void*>(spec_new)},
      py::repr_of(py::repr_slot<AgentSpec>),
      {Py_tp_richcompare, reinterpret_cast<void*>(spec_richcompare)},
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_BearerToken() {
  py::ClassSpec spec{"BearerToken",
                     "A short-lived Amazon Bedrock bearer token, minted locally from a presigned request. The text "
                     "is a secret: the repr shows only its length.",
                     sizeof(py::Instance<BearerToken>), py::dealloc_instance<BearerToken>};
  spec.methods = {
      {"expose", token_expose, METH_NOARGS,
       "expose()\n--\n\nThe token text, for a caller writing it into an environment itself. Keep it out of logs."},
  };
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
  std::vector<PyMethodDef> out = {
      {"agent_constants", agent_constants, METH_NOARGS,
       "agent_constants()\n--\n\nThe agents' fixed values as a new dict: the agent user's ids, the guest paths, the "
       "default image memory, prompt timeout and token lifetime, the default agent list and each kind's profile."},
  };
  const auto append = [&out](std::vector<PyMethodDef> rows) { out.insert(out.end(), rows.begin(), rows.end()); };
  append(agent_access_functions());
  append(py::rows({
      py::function_twin<"mint_bedrock_token(region, *, ttl_seconds=None)", mint_op, py::OnDrop::Abort>(
          "Mints a Bedrock bearer token for `region` with the default AWS credential chain, locally (no call to "
          "Bedrock). `ttl_seconds` is between 1 and 43200 (the default); whole seconds count. The credentials' own "
          "expiry caps `expires_at`."),
  }));
  out.push_back({"mint_bedrock_token_with_credentials", py::as_cfunction(mint_with_credentials), kFast,
                 "mint_bedrock_token_with_credentials(region, *, access_key_id, secret_access_key, "
                 "session_token=None, credentials_expires_at, ttl_seconds=None)\n--\n\n"
                 "Mints a Bedrock bearer token from explicit credentials and their expiry (Unix seconds, as STS "
                 "reports `Expiration`), without touching the process environment. No call is made."});
  append(agent_prompt_functions());
  return out;
}

}  // namespace quorvel::bindings
