/*
 * Builds the text of the files that give coding agents their access, and reads the marker among
 * them back into specs. access_files validates the specs, sorts them by kind and passes that one
 * order to the environment and marker writers. Each format has its own quoting: shell for the
 * environment file, TOML for Codex and JSON for the marker. parse_marker undoes marker_text, and
 * applies the same list rule that access_files applied before writing.
 */
#include "domain/agents/access_files.hpp"

#include <cstdio>

#include "domain/agents/constants.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/writer.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::agents {
namespace {

constexpr std::string_view kGuestPath = "/usr/local/bin:/usr/bin:/bin";

// Inside double quotes a POSIX shell still interprets these four characters, so each gets a
// backslash: `a$b` becomes `"a\$b"`. Other bytes, newlines included, are literal there.
void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
}

// Looks at the values as given, so an unset model or version passes. access_files calls this
// before it builds any text.
Result<void> check_no_nul(const AgentSpec& spec) {
  const auto holds_nul = [](const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
  };
  if (holds_nul(spec.model) || holds_nul(spec.cli_version)) {
    return Error::invalid_arg("the " + std::string(kind_name(spec.agent)) +
                              " spec's model or cli_version holds a NUL character, which no configuration file "
                              "can carry; remove it.");
  }
  return {};
}

Error marker_protocol(std::string text) { return Error(ErrorKind::Protocol, std::move(text)); }

// Reads the value the reader stands at: an object, member by member, each
// value through `read_value(key)` (the reader past the key's colon); any other
// value is skipped. False on the first error.
template <class F>
bool read_members(json::Reader& r, F read_value) {
  // A value that is not an object counts as read, with no members seen. The caller must notice
  // what is absent: a document that is just `5` gets through here and fails later for want of
  // `agents`.
  if (r.peek_token() != '{') return r.skip_value();
  if (!r.enter()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    // Negative is a reader error, zero the end of the object, and a positive step means `key`
    // holds the next name.
    const int step = r.next_key(first, key);
    if (step < 0) return false;
    if (step == 0) break;
    // Copied so that the name does not depend on the reader's view while the value is being read.
    const std::string field(key);
    if (!r.object_colon() || !read_value(field)) return false;
  }
  r.advance();
  r.leave();
  return true;
}

}  // namespace

// Claude Code takes its model from here, while Codex takes its own from the configuration file.
// With both kinds in the list AWS_BEARER_TOKEN_BEDROCK appears twice with the same token, so the
// second export changes nothing.
std::vector<EnvEntry> env_entries(std::span<const AgentSpec> sorted, std::string_view region,
                                  std::string_view token) {
  std::vector<EnvEntry> out{{"HOME", std::string(kWorkdir)}, {"PATH", std::string(kGuestPath)},
                            {"AWS_REGION", std::string(region)}};
  for (const auto& spec : sorted) {
    if (spec.agent == AgentKind::ClaudeCode) {
      out.emplace_back("CLAUDE_CODE_USE_BEDROCK", "1");
      out.emplace_back("ANTHROPIC_MODEL", std::string(spec.resolved_model()));
      out.emplace_back("AWS_BEARER_TOKEN_BEDROCK", std::string(token));
    } else {
      out.emplace_back("AWS_BEARER_TOKEN_BEDROCK", std::string(token));
      out.emplace_back("OPENAI_API_KEY", std::string(token));
    }
  }
  return out;
}

// The name is quoted like the value, which the shell accepts for `export`: HOME gives `export
// "HOME"="/workspace"`.
std::string env_file_text(std::span<const EnvEntry> entries) {
  std::string out;
  for (const auto& [name, value] : entries) {
    out += "export ";
    append_escaped(out, name);
    out += '=';
    append_escaped(out, value);
    out += '\n';
  }
  return out;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below; the cast lets UTF-8 text through unescaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// `env_key` must name a variable that env_entries sets for Codex. The token is thereby reached
// through the environment and stays out of this file, whose mode is 0644.
std::string codex_config_text(const AgentSpec& codex, std::string_view base_url) {
  std::string out = "model = " + toml_basic_string(codex.resolved_model()) + "\n";
  out += "model_provider = \"bedrock\"\n";
  out += "model_reasoning_effort = \"medium\"\n";
  out += "web_search = \"disabled\"\n";
  // From this header on, keys belong to the provider's table, so the top-level settings have to
  // stay above it.
  out += "[model_providers.bedrock]\n";
  out += "name = \"Amazon Bedrock\"\n";
  out += "base_url = " + toml_basic_string(base_url) + "\n";
  out += "env_key = \"OPENAI_API_KEY\"\n";
  out += "wire_api = \"responses\"\n";
  return out;
}

// Layout and key order are written by hand, so a new key must be placed in byte order. The
// resolved model is recorded, so an agent that ran on its default comes back from parse_marker
// with that model set explicitly.
std::string marker_text(std::span<const AgentSpec> sorted, std::string_view region) {
  std::string out = "{\n  \"agents\": [";
  bool first = true;
  for (const auto& spec : sorted) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n      \"agent\": ";
    json::append_string(out, kind_name(spec.agent));
    out += ",\n      \"cliVersion\": ";
    // An unpinned version is written as null, which parse_marker reads back as unset.
    if (spec.cli_version) {
      json::append_string(out, *spec.cli_version);
    } else {
      out += "null";
    }
    out += ",\n      \"model\": ";
    json::append_string(out, spec.resolved_model());
    out += "\n    }";
  }
  // `first` is still true for an empty list, which then closes on the same line as `[]`.
  out += first ? "]" : "\n  ]";
  out += ",\n  \"region\": ";
  json::append_string(out, region);
  out += ",\n  \"version\": 1\n}";
  return out;
}

Result<std::vector<AccessFile>> access_files(std::span<const AgentSpec> agents, const BearerToken& token,
                                             std::string_view codex_base_url) {
  // The checks run on the whole list before any text is built, so a refusal yields no files at
  // all.
  QV_CHECK(check_rows(agents));
  for (const auto& spec : agents) {
    QV_CHECK(check_no_nul(spec));
  }
  const auto sorted = sorted_by_kind(agents);
  const std::string region(token.region.name());
  const auto entries = env_entries(sorted, region, token.text);
  std::vector<AccessFile> files;
  // This file holds the token, hence a mode that gives access to the owner alone.
  files.push_back({std::string(kEnvFile), env_file_text(entries), "0600"});
  for (const auto& spec : sorted) {
    if (spec.agent == AgentKind::Codex) {
      files.push_back({std::string(kCodexConfigFile), codex_config_text(spec, codex_base_url), "0644"});
      // One configuration path exists, so the first Codex spec decides its content.
      break;
    }
  }
  // Last in the list, so an upload that follows this order and stops early has not yet written the
  // marker.
  files.push_back({std::string(kMarkerFile), marker_text(sorted, region), "0644"});
  return files;
}

Result<void> check_token_fresh(const BearerToken& token, UnixTime now) {
  // The expiry second itself counts as expired: with `expires_at` 1000, a `now` of 999 passes and
  // 1000 is refused.
  if (token.expires_at <= now) {
    return Error::invalid_arg("this Bedrock token expired at " +
                              std::to_string(static_cast<long long>(token.expires_at.secs)) +
                              "; mint a fresh one");
  }
  return {};
}

std::string chown_command() {
  return "chown -R " + std::to_string(kAgentUid) + ":" + std::to_string(kAgentGid) + " " + std::string(kWorkdir);
}

Error chown_failure(std::optional<std::int64_t> exit_code, std::string_view standard_error) {
  // Exit code 1 reads `Some(1)`; a command that ended without a code reads `None`.
  const std::string code = exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None");
  return Error(ErrorKind::ExecFailed, "handing " + std::string(kWorkdir) + " to uid " + std::to_string(kAgentUid) +
                                          " failed (exit " + code + "): " +
                                          std::string(trim_whitespace(standard_error)));
}

Error marker_missing() {
  return Error(ErrorKind::Precondition,
               std::string(kMarkerFile) +
                   " is not in this VM, so it was not provisioned as an agent VM. `quorvel agent-up --vm-name <NAME>` "
                   "installs an agent and writes the marker; `--agent` names one explicitly when the marker is absent.");
}

// One pass over the JSON fills `rows`, and the verdicts come after it, so malformed JSON is
// reported ahead of a missing array or an unknown agent. Members other than `agents`, such as
// `region` and `version`, are skipped unchecked.
Result<std::vector<AgentSpec>> parse_marker(std::string_view bytes) {
  const std::string path(kMarkerFile);
  json::Reader r(bytes);
  std::vector<AgentSpec> rows;
  bool saw_agents = false;
  std::string unknown;
  bool has_unknown = false;

  // One element of `agents`: its texts, anything else skipped.
  const auto read_row = [&](AgentSpec& spec, std::string& name) -> bool {
    return read_members(r, [&](const std::string& field) {
      // A text is taken when the value is a string. Any other type clears the field below, so the
      // last of duplicate keys wins: a `model` of "x" followed by a `model` of null ends up unset.
      if (r.peek_token() == '"' && (field == "agent" || field == "model" || field == "cliVersion")) {
        std::string text;
        if (!r.read_string(text)) return false;
        if (field == "agent") name = std::move(text);
        if (field == "model") spec.model = std::move(text);
        if (field == "cliVersion") spec.cli_version = std::move(text);
        return true;
      }
      if (field == "agent") name.clear();
      if (field == "model") spec.model.reset();
      if (field == "cliVersion") spec.cli_version.reset();
      return r.skip_value();
    });
  };

  const auto read_document = [&]() -> bool {
    return read_members(r, [&](const std::string& field) {
      const bool is_agents = field == "agents";
      if (is_agents && r.peek_token() == '[') {
        saw_agents = true;
        // A repeated `agents` array replaces the earlier one, including its unknown names.
        rows.clear();
        has_unknown = false;
        if (!r.enter()) return false;
        bool first_element = true;
        for (;;) {
          const int more = r.next_element(first_element);
          if (more < 0) return false;
          if (more == 0) break;
          AgentSpec spec;
          std::string name;
          if (!read_row(spec, name)) return false;
          // An element that is no object, or has no `agent` string, arrives here with an empty
          // name and is judged like any other name.
          auto kind = parse_kind(name);
          if (!kind) {
            // The first unknown name is kept for the message, and reading goes on so that later
            // syntax errors are still found.
            if (!has_unknown) unknown = name;
            has_unknown = true;
            continue;
          }
          spec.agent = *kind;
          rows.push_back(std::move(spec));
        }
        r.advance();
        r.leave();
        return true;
      }
      // A later `agents` that is not an array cancels an earlier one; the document then fails as
      // having none.
      if (is_agents) saw_agents = false;
      return r.skip_value();
    });
  };

  // `end` is required as well, so text after the document's closing brace is an error.
  if (!read_document() || !r.end()) {
    return marker_protocol(path + " is not the JSON agent-up wrote: " + r.error_text());
  }
  if (!saw_agents) return marker_protocol(path + " carries no `agents` array");
  if (has_unknown) return marker_protocol(path + " names an agent this client has no profile for: " + quote(unknown));
  QV_CHECK(check_rows(rows));
  return rows;
}

}  // namespace quorvel::agents
