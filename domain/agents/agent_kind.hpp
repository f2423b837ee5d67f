// The coding agents this library knows, and the built-in profile of each:
// where its CLI comes from, the model it uses unless told otherwise, and what
// that default was verified with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::agents {

// In profile order: wherever kinds are sorted, claude-code comes first.
enum class AgentKind : std::uint8_t { ClaudeCode = 0, Codex = 1 };

struct AgentProfile {
  AgentKind kind;
  std::string_view name;
  std::string_view npm_package;
  std::string_view default_model;  // a Bedrock inference-profile id
  std::string_view verified;       // when, where and with which CLI the default was tried
};

inline constexpr std::array<AgentProfile, 2> kProfiles = {{
    {AgentKind::ClaudeCode, "claude-code", "@anthropic-ai/claude-code", "global.anthropic.claude-opus-5",
     "2026-09-10, us-east-1, @anthropic-ai/claude-code latest on that date"},
    {AgentKind::Codex, "codex", "@openai/codex", "global.openai.gpt-5.6-sol",
     "2026-09-10, us-east-1, @openai/codex 0.154.0, bedrock-runtime host"},
}};

const AgentProfile& profile_of(AgentKind kind);
// "claude-code" or "codex".
std::string_view kind_name(AgentKind kind);
// The kind names in profile order joined by ", ": "claude-code, codex".
std::string kind_names_listed();

// The kind a name spells, exactly (case-sensitive, nothing trimmed); any
// other text is refused (InvalidArg) with the name quoted and the kinds listed.
Result<AgentKind> parse_kind(std::string_view text);

}  // namespace quorvel::agents
