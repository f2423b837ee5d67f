// What installing agent access writes, and reading the marker back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "domain/agents/access_files.hpp"
#include "scratch_dir.hpp"

namespace quorvel::agents {
namespace {

const AgentSpec kClaude{AgentKind::ClaudeCode, std::nullopt, std::nullopt};
const AgentSpec kCodex{AgentKind::Codex, std::nullopt, std::nullopt};
const std::string kRuntimeUrl = "https://rt.example/openai/v1";

// The expiry is a second count and a nanosecond part. Refusals tests both sides of this instant,
// and the region is what shows up as eu-west-1 in the written files.
BearerToken token(std::string text = "bedrock-api-key-abc") {
  return BearerToken{std::move(text), UnixTime{1'700'000'000, 0}, Region::eu_west_1()};
}

TEST(AgentAccess, ClaudeAloneWritesSixLinesAndNoCodexConfig) {
  // The spec sets neither model nor version, so the files carry the default model name and a null
  // cliVersion.
  auto files = access_files(std::vector<AgentSpec>{kClaude}, token(), kRuntimeUrl);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "/workspace/.agent-env");
  // This file holds the bearer token, so its owner alone may read it. The marker below holds no
  // token and is 0644.
  EXPECT_EQ((*files)[0].mode, "0600");
  EXPECT_EQ((*files)[0].content,
            "export \"HOME\"=\"/workspace\"\n"
            "export \"PATH\"=\"/usr/local/bin:/usr/bin:/bin\"\n"
            "export \"AWS_REGION\"=\"eu-west-1\"\n"
            "export \"CLAUDE_CODE_USE_BEDROCK\"=\"1\"\n"
            "export \"ANTHROPIC_MODEL\"=\"global.anthropic.claude-opus-5\"\n"
            "export \"AWS_BEARER_TOKEN_BEDROCK\"=\"bedrock-api-key-abc\"\n");
  EXPECT_EQ((*files)[1].path, "/workspace/.agent-vm.json");
  EXPECT_EQ((*files)[1].mode, "0644");
  // Keys come out in alphabetical order at both levels, and the text ends at the closing brace
  // with no newline.
  EXPECT_EQ((*files)[1].content,
            "{\n  \"agents\": [\n    {\n      \"agent\": \"claude-code\",\n      \"cliVersion\": null,\n"
            "      \"model\": \"global.anthropic.claude-opus-5\"\n    }\n  ],\n  \"region\": \"eu-west-1\",\n"
            "  \"version\": 1\n}");
}

TEST(AgentAccess, BothAgentsInEitherOrderWriteTheSameFiles) {
  // The rows are given in opposite orders, so equal contents below mean that the caller's order
  // does not leak into the files.
  auto a = access_files(std::vector<AgentSpec>{kCodex, kClaude}, token(), kRuntimeUrl);
  auto b = access_files(std::vector<AgentSpec>{kClaude, kCodex}, token(), kRuntimeUrl);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*a)[i].content, (*b)[i].content);
  const std::string& env = (*a)[0].content;
  // Six lines as for Claude alone, plus two more once Codex is installed, the OPENAI_API_KEY line
  // among them.
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 8);
  EXPECT_NE(env.find("export \"OPENAI_API_KEY\"=\"bedrock-api-key-abc\"\n"), std::string::npos);
  EXPECT_EQ((*a)[1].path, "/workspace/.codex/config.toml");
  // The config names the variable that holds the key instead of the key itself, so the token stays
  // in the 0600 env file.
  EXPECT_EQ((*a)[1].content,
            "model = \"global.openai.gpt-5.6-sol\"\nmodel_provider = \"bedrock\"\nmodel_reasoning_effort = "
            "\"medium\"\nweb_search = \"disabled\"\n[model_providers.bedrock]\nname = \"Amazon Bedrock\"\n"
            "base_url = \"https://rt.example/openai/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n");
}

TEST(AgentAccess, EscapingTables) {
  // Inside double quotes the shell still acts on the double quote, dollar, backslash and backtick,
  // so these four get a backslash. A newline is literal there and passes through as it is.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"plain", "\"plain\""},
      {"a\"b$c\\d`e", "\"a\\\"b\\$c\\\\d\\`e\""},
      {"two\nlines", "\"two\nlines\""},
  };
  for (const auto& [value, written] : env) {
    EXPECT_EQ(env_file_text(std::vector<EnvEntry>{{"X", value}}), "export \"X\"=" + written + "\n");
  }
  const std::vector<std::pair<std::string, std::string>> toml = {
      {"m", "\"m\""},
      {"a\"\nbase_url = \"https://evil\"", "\"a\\\"\\nbase_url = \\\"https://evil\\\"\""},
      {"back\\slash\ttab\r\x01\x7f", "\"back\\\\slash\\ttab\\r\\u0001\\u007F\""},
  };
  for (const auto& [value, written] : toml) EXPECT_EQ(toml_basic_string(value), written);
}

// What a shell command writes to its standard output.
std::string output_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // The placeholder text matches no expected value, so a pipe that cannot be opened shows up as a
  // failed comparison.
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  // Reads pieces of up to 256 bytes until fread returns 0, keeping the exact count each time, so
  // trailing newlines survive.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// What /bin/sh gives back for VALUE after sourcing the file.
std::string sourced_value(const std::string& file) {
  // The word sh fills $0 and the file becomes $1. printf %s adds no newline of its own, and the
  // output does not pass through a command substitution, which would strip trailing newlines from
  // the value.
  return output_of("/bin/sh -c '. \"$1\" && printf %s \"$VALUE\"' sh " + file);
}

TEST(AgentAccess, ValuesSourceBackUnchanged) {
  quorvel::testing::Scratch scratch;
  // Values the shell would change if one escape were missing: $(echo x) would come back as x, and
  // $HOME as a path.
  const std::vector<std::string> values = {
      "plain", "dq\"inside", "dollar $HOME ${PATH}", "back\\slash\\n", "back`quote`", "two\nlines\n", "$(echo x)",
      "single ' quote", "",
  };
  for (const auto& value : values) {
    const std::string file = scratch / "env";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it.
    std::ofstream(file) << env_file_text(std::vector<EnvEntry>{{"VALUE", value}});
    EXPECT_EQ(sourced_value(file), value);
  }
}

// The model and base_url Python's TOML reader finds in the file, one per line.
std::string toml_read_back(const std::string& file) {
  // repr keeps each value on one line by escaping newlines. tomllib has to be present in the
  // system's python3, and it wants the file opened in binary mode.
  return output_of(
      "/usr/bin/python3 -c 'import sys, tomllib; c = tomllib.load(open(sys.argv[1], \"rb\")); "
      "print(repr(c[\"model\"])); print(repr(c[\"model_providers\"][\"bedrock\"][\"base_url\"]))' " +
      file);
}

TEST(AgentAccess, AHostileModelReadsBackAsItselfAndLeavesBaseUrlAlone) {
  quorvel::testing::Scratch scratch;
  // Unescaped, the first quote would end the model string, the next line would set base_url and
  // [x] would open a new table. The final backslash would escape the closing quote.
  const AgentSpec hostile{AgentKind::Codex, "m\"\nbase_url = \"https://evil.example\"\n[x]\nk = '\\", std::nullopt};
  const std::string file = scratch / "config.toml";
  std::ofstream(file) << codex_config_text(hostile, kRuntimeUrl);
  // Python's repr picks single quotes here and escapes the inner one, as the value holds both
  // kinds. The second line is the URL that was passed in, not the one inside the model.
  EXPECT_EQ(toml_read_back(file),
            "'m\"\\nbase_url = \"https://evil.example\"\\n[x]\\nk = \\'\\\\'\n'https://rt.example/openai/v1'\n");
}

TEST(AgentAccess, Refusals) {
  EXPECT_EQ(access_files({}, token(), "u").error().message(),
            "no agent named. An agent VM installs at least one of: claude-code, codex.");
  // The explicit length 3 keeps the NUL and the x; built from the bare literal, the string would
  // stop at "m".
  const AgentSpec nul{AgentKind::Codex, std::string("m\0x", 3), std::nullopt};
  auto refused = access_files(std::vector<AgentSpec>{nul}, token(), "u");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
  // The expiry instant itself already counts as expired; one nanosecond earlier, below, still
  // passes.
  EXPECT_EQ(check_token_fresh(token(), UnixTime{1'700'000'000, 0}).error().message(),
            "this Bedrock token expired at 1700000000; mint a fresh one");
  EXPECT_TRUE(check_token_fresh(token(), UnixTime{1'699'999'999, 999'999'999}).ok());
  EXPECT_EQ(chown_command(), "chown -R 1000:1000 /workspace");
  // The command's output is trimmed at both ends before it joins the message: two leading spaces
  // and a newline go.
  const Error failed = chown_failure(1, "  chown: denied\n");
  EXPECT_EQ(failed.kind(), ErrorKind::ExecFailed);
  EXPECT_EQ(failed.message(), "handing /workspace to uid 1000 failed (exit Some(1)): chown: denied");
  EXPECT_EQ(chown_failure(std::nullopt, "").message(), "handing /workspace to uid 1000 failed (exit None): ");
}

TEST(AgentAccess, MarkerRoundTripAndRefusals) {
  // Claude's model is left unset to show that the marker stores the resolved name. Reading it back
  // therefore gives an explicit model and not an equal copy of this list.
  const std::vector<AgentSpec> both{{AgentKind::ClaudeCode, std::nullopt, "1.2"}, {AgentKind::Codex, "m\"", {}}};
  auto read = parse_marker(marker_text(both, "us-east-1"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  const std::vector<AgentSpec> resolved{{AgentKind::ClaudeCode, "global.anthropic.claude-opus-5", "1.2"},
                                        {AgentKind::Codex, "m\"", {}}};
  EXPECT_EQ(*read, resolved);

  const std::string path = "/workspace/.agent-vm.json";
  struct Case {
    std::string bytes;
    ErrorKind kind;
    std::string message;
  };
  // A missing agent name is reported as the empty string. An empty array is well-formed, so it
  // falls to the list rule and comes back as InvalidArg instead of Protocol.
  const std::vector<Case> cases = {
      {"{\"agents\": {}}", ErrorKind::Protocol, path + " carries no `agents` array"},
      {"[]", ErrorKind::Protocol, path + " carries no `agents` array"},
      {"{\"agents\": [{\"agent\": \"gemini\"}]}", ErrorKind::Protocol,
       path + " names an agent this client has no profile for: \"gemini\""},
      {"{\"agents\": [{\"model\": \"m\"}]}", ErrorKind::Protocol,
       path + " names an agent this client has no profile for: \"\""},
      {"{\"agents\": []}", ErrorKind::InvalidArg,
       "no agent named. An agent VM installs at least one of: claude-code, codex."},
      {"{\"agents\": [", ErrorKind::Protocol, path + " is not the JSON agent-up wrote: EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_marker(c.bytes);
    ASSERT_FALSE(parsed.ok()) << c.bytes;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.bytes;
    // A prefix match, so any detail that follows the expected words is left unchecked.
    EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << parsed.error().message();
  }
  // A model of the wrong type reads as unset instead of failing the marker, and the missing region
  // does not matter either.
  auto lenient = parse_marker(R"({"version": 1, "agents": [{"agent": "codex", "model": 5, "cliVersion": "9"}]})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(*lenient, (std::vector<AgentSpec>{{AgentKind::Codex, std::nullopt, "9"}}));
}

}  // namespace
}  // namespace quorvel::agents
