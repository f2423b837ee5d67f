// Agent kinds, specs, the list and carry checks, and what a prompt runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/agents/agent_kind.hpp"
#include "domain/agents/agent_spec.hpp"
#include "domain/agents/prompt_command.hpp"

namespace quorvel::agents {
namespace {

const AgentSpec kClaude{AgentKind::ClaudeCode, std::nullopt, std::nullopt};
const AgentSpec kCodex{AgentKind::Codex, std::nullopt, std::nullopt};

TEST(AgentKinds, ParseIsExact) {
  struct Case {
    std::string text;
    std::optional<AgentKind> kind;
    std::string message;
  };
  const std::string tail = ". An agent VM installs one or both of: claude-code, codex.";
  // No trimming and no case folding: a leading space or a capital makes the name unknown. The last
  // row shows the name quoted with its quote, backslash and newline escaped, so the message stays
  // on one line.
  const std::vector<Case> cases = {
      {"claude-code", AgentKind::ClaudeCode, ""},
      {"codex", AgentKind::Codex, ""},
      {"Codex", std::nullopt, "unknown agent \"Codex\"" + tail},
      {" codex", std::nullopt, "unknown agent \" codex\"" + tail},
      {"", std::nullopt, "unknown agent \"\"" + tail},
      {"a\"b\\c\n", std::nullopt, "unknown agent \"a\\\"b\\\\c\\n\"" + tail},
  };
  for (const auto& c : cases) {
    auto kind = parse_kind(c.text);
    // A row without a kind is one that must be refused, and its message is compared just in that
    // branch.
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << c.text;
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.ok()) << c.text;
      EXPECT_EQ(kind.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(kind.error().message(), c.message);
    }
  }
}

TEST(AgentSpecs, ModelReprAndEquality) {
  const AgentSpec overridden{AgentKind::Codex, "global.openai.gpt-5.6-sol", std::nullopt};
  // With no override the kind's default is used; the next line shows an override winning.
  EXPECT_EQ(kCodex.resolved_model(), "global.openai.gpt-5.6-sol");
  EXPECT_EQ(AgentSpec(AgentKind::Codex, "m", std::nullopt).resolved_model(), "m");
  EXPECT_NE(kCodex, overridden);  // the stored override is compared, not the resolved model
  EXPECT_EQ(kCodex, (AgentSpec{AgentKind::Codex, std::nullopt, std::nullopt}));
  // The text shows the resolved model even though none was stored, so two specs that compare
  // unequal can print alike.
  EXPECT_EQ(kClaude.repr(),
            "AgentSpec(agent=\"claude-code\", model=\"global.anthropic.claude-opus-5\", cli_version=None)");
  EXPECT_EQ(AgentSpec(AgentKind::Codex, "m\"", "0.154.0").repr(),
            "AgentSpec(agent=\"codex\", model=\"m\\\"\", cli_version=Some(\"0.154.0\"))");
}

TEST(AgentSpecs, ListRule) {
  const std::string twice =
      " is named twice; one row per agent, because a second row would be a second model for the same CLI.";
  struct Case {
    std::vector<AgentSpec> list;
    std::string message;  // empty: passes
    std::string vm_name;
  };
  // The VM name joins the kinds in a fixed order, so both orders of the pair give the same name.
  // Two Claude rows are refused even though their models differ, and the last row shows that
  // duplicates need not be adjacent.
  const std::vector<Case> cases = {
      {{kClaude}, "", "agent-vm-claude-code"},
      {{kCodex}, "", "agent-vm-codex"},
      {{kCodex, kClaude}, "", "agent-vm-claude-code-codex"},
      {{kClaude, kCodex}, "", "agent-vm-claude-code-codex"},
      {{}, "no agent named. An agent VM installs at least one of: claude-code, codex.", ""},
      {{{AgentKind::ClaudeCode, "A", {}}, {AgentKind::ClaudeCode, "B", {}}}, "the agent claude-code" + twice, ""},
      {{kCodex, kClaude, kCodex}, "the agent codex" + twice, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_rows(c.list);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.ok());
      // The name is asked for only once the list has passed the rule.
      EXPECT_EQ(vm_name_for(c.list), c.vm_name);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
  EXPECT_EQ(default_agents(), std::vector<AgentSpec>{kClaude});
  // Claude sorts before Codex, the same order that the VM name uses.
  const auto sorted = sorted_by_kind(std::vector<AgentSpec>{kCodex, kClaude});
  EXPECT_EQ(sorted, (std::vector<AgentSpec>{kClaude, kCodex}));
}

TEST(AgentSpecs, CarryCheck) {
  const AgentSpec first{AgentKind::Codex, "first", {}};
  // The matching row itself comes back, with its own model, so the caller need not search the list
  // again.
  auto found = check_vm_carries(std::vector<AgentSpec>{kClaude, first}, AgentKind::Codex);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, first);
  auto refused = check_vm_carries(default_agents(), AgentKind::Codex);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "this VM carries claude-code, not codex.");
  auto refused2 = check_vm_carries(std::vector<AgentSpec>{kCodex}, AgentKind::ClaudeCode);
  EXPECT_EQ(refused2.error().message(), "this VM carries codex, not claude-code.");
}

TEST(PromptCommand, ArgvAndEquivalentLine) {
  struct Case {
    AgentKind kind;
    PermissionMode mode;
    std::vector<std::string> cli;
    std::string line;
  };
  // Claude takes the task right after -p, while Codex takes it as the last argument, after its
  // options. The permission mode changes the options alone.
  const std::vector<Case> cases = {
      {AgentKind::ClaudeCode, PermissionMode::AgentDefault,
       {"claude", "-p", "T", "--allowedTools", "Bash,Read,Edit,Write,Grep,Glob"},
       ". /workspace/.agent-env && claude -p '<TASK>' --allowedTools Bash,Read,Edit,Write,Grep,Glob"},
      {AgentKind::ClaudeCode, PermissionMode::Unrestricted,
       {"claude", "-p", "T", "--dangerously-skip-permissions"},
       ". /workspace/.agent-env && claude -p '<TASK>' --dangerously-skip-permissions"},
      {AgentKind::Codex, PermissionMode::AgentDefault,
       {"codex", "exec", "--skip-git-repo-check", "-s", "workspace-write", "T"},
       ". /workspace/.agent-env && codex exec --skip-git-repo-check -s workspace-write '<TASK>'"},
      {AgentKind::Codex, PermissionMode::Unrestricted,
       {"codex", "exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "T"},
       ". /workspace/.agent-env && codex exec --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox "
       "'<TASK>'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_argv(c.kind, c.mode, "T"), c.cli);
    // The task text goes into the line as given, so the caller passes it already quoted; here the
    // quotes are part of the argument.
    EXPECT_EQ(headless_command(c.kind, c.mode, "'<TASK>'"), c.line);
    // The word agent fills $0, so the CLI's name becomes $1 and "$@" is the full command. Without
    // it claude would be taken as $0 and exec would try to run -p. The quoted "$@" keeps the task
    // one argument that the shell never parses, and exec puts the CLI in the shell's place.
    std::vector<std::string> whole{"/bin/sh", "-c", ". /workspace/.agent-env && exec \"$@\"", "agent"};
    whole.insert(whole.end(), c.cli.begin(), c.cli.end());
    EXPECT_EQ(prompt_argv(c.kind, c.mode, "T"), whole);
  }
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote is added and the string is opened again.
  EXPECT_EQ(single_quoted("it's done"), "'it'\\''s done'");
  EXPECT_EQ(single_quoted("a\n"), "'a\n'");
}

TEST(PromptCommand, TaskChecks) {
  struct Case {
    std::string task;
    std::string message;  // empty: accepted
  };
  const std::string empty =
      "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call.";
  // Whitespace alone counts as empty, but trailing newlines after real text are fine. Shell
  // characters pass because the task travels as an argument. The size limit sits between 131071
  // bytes, accepted, and 131072: Linux allows 128 KiB for one argument, and the terminating NUL
  // takes one byte of it. A lone dash is refused like a full option.
  const std::vector<Case> cases = {
      {"fix the build", ""},
      {"fix it\n\n", ""},
      {"$(touch x) `y` ' \" \\ ; *", ""},
      {std::string(kMaxTaskBytes, 'a'), ""},
      {"", empty},
      {" \n\t ", empty},
      {std::string("a\0b", 3), "the task holds a NUL character, which cannot travel in a program argument; remove it."},
      {std::string(kMaxTaskBytes + 1, 'a'),
       "the task is 131072 bytes; a program argument holds at most 131071 bytes on Linux. Put the long part in a "
       "file under /workspace and name it in the task."},
      {"--dangerously-skip-permissions",
       "the task begins with \"-\", which the agent CLI would read as an option; start it with a word."},
      {"-", "the task begins with \"-\", which the agent CLI would read as an option; start it with a word."},
  };
  for (const auto& c : cases) {
    auto checked = check_task(c.task);
    if (c.message.empty()) {
      // Prints at most 40 bytes of the task, as one accepted row is 131071 bytes long.
      EXPECT_TRUE(checked.ok()) << c.task.substr(0, 40);
    } else {
      ASSERT_FALSE(checked.ok()) << c.task.substr(0, 40);
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
  EXPECT_EQ(parse_permission_mode("agent-default").value(), PermissionMode::AgentDefault);
  EXPECT_EQ(parse_permission_mode("unrestricted").value(), PermissionMode::Unrestricted);
  // The match is exact, so a capital letter is enough to be refused.
  EXPECT_EQ(parse_permission_mode("Unrestricted").error().message(),
            "permission mode must be agent-default or unrestricted");
}

}  // namespace
}  // namespace quorvel::agents
