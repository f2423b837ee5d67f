/*
 * Checks a task and builds the command that hands it to an agent CLI, in two forms. prompt_argv
 * keeps the task as a separate argument, while headless_command writes one shell line and needs
 * the task quoted beforehand. Both take their words from shape_of, so a flag changed there changes
 * both. Neither calls check_task, so that has to happen before them.
 */
#include "domain/agents/prompt_command.hpp"

#include "domain/agents/constants.hpp"
#include "domain/text.hpp"

namespace quorvel::agents {
namespace {

constexpr std::string_view kClaudeTools = "Bash,Read,Edit,Write,Grep,Glob";

// The words before and after the task.
struct CliShape {
  std::vector<std::string_view> before;
  std::vector<std::string_view> after;
};

// Claude's flags follow the task and Codex's precede it, which leaves Codex's second list empty.
// The views refer to static text, so the shape can be returned freely.
CliShape shape_of(AgentKind kind, PermissionMode mode) {
  const bool unrestricted = mode == PermissionMode::Unrestricted;
  if (kind == AgentKind::ClaudeCode) {
    if (unrestricted) return {{"claude", "-p"}, {"--dangerously-skip-permissions"}};
    return {{"claude", "-p"}, {"--allowedTools", kClaudeTools}};
  }
  if (unrestricted) return {{"codex", "exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox"}, {}};
  return {{"codex", "exec", "--skip-git-repo-check", "-s", "workspace-write"}, {}};
}

}  // namespace

Result<PermissionMode> parse_permission_mode(std::string_view text) {
  if (text == "agent-default") return PermissionMode::AgentDefault;
  if (text == "unrestricted") return PermissionMode::Unrestricted;
  return Error::invalid_arg("permission mode must be agent-default or unrestricted");
}

Result<void> check_task(std::string_view task) {
  // Trimming serves this test only; the task is passed on with its whitespace intact. Passing it
  // also guarantees the first character that front() reads below.
  if (trim_end_whitespace(task).empty()) {
    return Error::invalid_arg(
        "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call.");
  }
  // Program arguments end at the first NUL, so the CLI would see a shortened task.
  if (task.find('\0') != std::string_view::npos) {
    return Error::invalid_arg(
        "the task holds a NUL character, which cannot travel in a program argument; remove it.");
  }
  // Counts bytes, not characters: 131071 pass and 131072 do not, since the terminating NUL needs a
  // byte too.
  if (task.size() > kMaxTaskBytes) {
    return Error::invalid_arg("the task is " + std::to_string(task.size()) + " bytes; a program argument holds at most " +
                              std::to_string(kMaxTaskBytes) +
                              " bytes on Linux. Put the long part in a file under /workspace and name it in the task.");
  }
  if (task.front() == '-') {
    return Error::invalid_arg(
        "the task begins with \"-\", which the agent CLI would read as an option; start it with a word.");
  }
  return {};
}

std::vector<std::string> cli_argv(AgentKind kind, PermissionMode mode, std::string task) {
  const CliShape shape = shape_of(kind, mode);
  std::vector<std::string> argv(shape.before.begin(), shape.before.end());
  argv.push_back(std::move(task));
  argv.insert(argv.end(), shape.after.begin(), shape.after.end());
  return argv;
}

std::vector<std::string> prompt_argv(AgentKind kind, PermissionMode mode, std::string task) {
  // sh -c assigns the first word after the script to $0, and "$@" starts at $1. Without
  // kSourcingArgv0 the CLI's name would land in $0 and exec would try to run "-p" or "exec".
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(kSourcingLine), std::string(kSourcingArgv0)};
  for (auto& word : cli_argv(kind, mode, std::move(task))) argv.push_back(std::move(word));
  return argv;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// quoted_task goes in verbatim, so it must already be one shell word, such as single_quoted
// returns. The "&&" keeps the CLI from starting when sourcing the environment fails.
std::string headless_command(AgentKind kind, PermissionMode mode, std::string_view quoted_task) {
  const CliShape shape = shape_of(kind, mode);
  std::string line = ". " + std::string(kEnvFile) + " &&";
  for (auto w : shape.before) (line += ' ') += w;
  (line += ' ') += quoted_task;
  for (auto w : shape.after) (line += ' ') += w;
  return line;
}

}  // namespace quorvel::agents
