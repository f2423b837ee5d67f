// What a prompt runs in the VM: the agent CLI's headless command line, as an
// argument list behind a fixed shell line that sources the agent
// environment. The task is one argument of its own and is never parsed by a
// shell, so no character in it can change what runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agents/agent_kind.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

enum class PermissionMode {
  AgentDefault,  // claude-code with a fixed tool list; codex in its workspace-write sandbox
  Unrestricted,  // each CLI's flag that skips its permission checks
};

// "agent-default" or "unrestricted"; anything else is refused (InvalidArg).
Result<PermissionMode> parse_permission_mode(std::string_view text);

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN - 1).
inline constexpr std::size_t kMaxTaskBytes = 131'071;

// The checks a task passes before anything starts, in order: not empty once
// trailing whitespace is removed; no NUL; at most kMaxTaskBytes; not
// beginning with "-" (the CLI would read it as an option). InvalidArg.
Result<void> check_task(std::string_view task);

// The CLI's own argument list, the task as one element:
// claude -p <task> --allowedTools Bash,Read,Edit,Write,Grep,Glob, ...
std::vector<std::string> cli_argv(AgentKind kind, PermissionMode mode, std::string task);

// The shell line that sources the environment file and then runs its
// positional arguments: the exec's argv is {"/bin/sh", "-c", this, "agent", cli argv...}.
inline constexpr std::string_view kSourcingLine = ". /workspace/.agent-env && exec \"$@\"";
inline constexpr std::string_view kSourcingArgv0 = "agent";

// The whole argv of a prompt's exec (run with the shell off).
std::vector<std::string> prompt_argv(AgentKind kind, PermissionMode mode, std::string task);

// One POSIX single-quoted word: every "'" becomes "'\''".
std::string single_quoted(std::string_view text);

// The shell line equivalent to prompt_argv, with `quoted_task` in the
// task's place: ". /workspace/.agent-env && claude -p 'fix it' --allowedTools ...".
std::string headless_command(AgentKind kind, PermissionMode mode, std::string_view quoted_task);

}  // namespace quorvel::agents
