// What installing agent access writes into a VM: the environment file a
// prompt sources, Codex's configuration, and the marker that records which
// agents and models the VM was provisioned with; the hand-over of
// /workspace to the agent user; and reading the marker back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/agents/agent_spec.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

struct AccessFile {
  std::string path;     // absolute, in the guest
  std::string content;  // the environment file's holds the token: never log it
  std::string mode;     // octal, "0600" or "0644"
};

using EnvEntry = std::pair<std::string, std::string>;

// HOME, PATH, AWS_REGION, then per agent in kind order: claude-code's
// CLAUDE_CODE_USE_BEDROCK, ANTHROPIC_MODEL and AWS_BEARER_TOKEN_BEDROCK;
// codex's AWS_BEARER_TOKEN_BEDROCK and OPENAI_API_KEY.
std::vector<EnvEntry> env_entries(std::span<const AgentSpec> sorted, std::string_view region,
                                  std::string_view token);

// One `export "NAME"="VALUE"` line per entry, a backslash before every
// double quote, dollar sign, backslash and backquote, so a POSIX shell
// sourcing it gets every value back unchanged (newlines included).
std::string env_file_text(std::span<const EnvEntry> entries);

// A TOML basic string: quotation marks around the text, with `"` and `\`
// escaped and every control character written as an escape, so no value can
// end the string or start a line of its own.
std::string toml_basic_string(std::string_view text);

// Codex's configuration for its spec's model and the Bedrock runtime address.
std::string codex_config_text(const AgentSpec& codex, std::string_view base_url);

// The marker: pretty JSON, keys in byte order, no final newline.
std::string marker_text(std::span<const AgentSpec> sorted, std::string_view region);

// The files in upload order, after the list rule and a refusal (InvalidArg)
// of a model or version holding a NUL: the environment file (0600), Codex's
// configuration when Codex is among the agents (0644), the marker (0644).
Result<std::vector<AccessFile>> access_files(std::span<const AgentSpec> agents, const BearerToken& token,
                                             std::string_view codex_base_url);

// A given token that has expired is refused before anything is written.
Result<void> check_token_fresh(const BearerToken& token, UnixTime now);

// "chown -R 1000:1000 /workspace", run as root with a 60-second budget.
std::string chown_command();
inline constexpr std::uint64_t kChownBudgetSecs = 60;
// The hand-over's failure (ExecFailed): its exit code and standard error.
Error chown_failure(std::optional<std::int64_t> exit_code, std::string_view standard_error);

// The marker's absence (Precondition), naming the path.
Error marker_missing();
// The marker's rows as specs, in its order; ProtocolError for a document
// that is not JSON, has no `agents` array, or names an unknown agent; then
// the list rule.
Result<std::vector<AgentSpec>> parse_marker(std::string_view bytes);

}  // namespace quorvel::agents
